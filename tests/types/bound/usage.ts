// Compiled with tests/types/bound/core.d.ts, which vesksdk-types writes from the example Go
// core's header: bindCore takes only that core's exports, each as its kind.
import { bindCore, openCore } from 'vesksdk';

openCore('/opt/app/libcore.so');
const core = bindCore({ text: ['greet'], process: ['count'] });
const hello: string = core.greet.sync('Ada');
async function run(): Promise<void> {
  const later: string = await core.greet('Ada', { timeout: 1000 });
  const done: 'ok' = await core.count('3', (text: string) => console.log(text));
  for await (const text of core.count.iterate('3')) console.log(text.length);
  console.log(hello, later, done);
}
void run();
// @ts-expect-error: the core has no export gret
core.gret('Ada');
// @ts-expect-error: bindCore takes only the core's exports
bindCore({ text: ['gret'] });
// @ts-expect-error: count is a process export, not a text one
bindCore({ text: ['count'] });
// @ts-expect-error: a process export has no sync form
core.count.sync('3');
// @ts-expect-error: the sync form returns a string, not a number
const wrong: number = core.greet.sync('Ada');
console.log(wrong);
