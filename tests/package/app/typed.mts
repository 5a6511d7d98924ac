// Compiled (tsconfig.typed.json) with the core.d.ts that `npx vesksdk-types` writes from the C
// example's header (package-test.sh): bindCore then takes that core's exports
// only, each as its kind. Run against the example C core.
import { openCore, bindCore } from 'vesksdk';

openCore(process.argv[2]);
const core = bindCore({ text: ['greet'], process: ['count'] });
const hello: string = core.greet.sync('Ada');
const later: string = await core.greet('Grace', { timeout: 5000 });
const texts: string[] = [];
const done: 'ok' = await core.count('2', (text: string) => texts.push(text));
if (hello !== 'Hello, Ada!' || later !== 'Hello, Grace!' || done !== 'ok' || texts.length !== 8) {
  throw new Error(`typed core: ${JSON.stringify({ hello, later, done, texts })}`);
}
console.log('ok typed core');

// Compiled, not run: what the declaration file refuses.
function refused(): void {
  // @ts-expect-error: the core has no export gret
  bindCore({ text: ['gret'] });
  // @ts-expect-error: count is a process export
  bindCore({ text: ['count'] });
  // @ts-expect-error: gret is not one of the bound names
  core.gret('Ada');
  // @ts-expect-error: the sync form gives a string
  const length: number = core.greet.sync('Ada');
  void length;
}
void refused;
