// The ES module face of usage.ts: the same declaration file types it.
import { bindCore } from 'vesksdk';

const core = bindCore({ text: ['greet'], process: ['count'] });
const hello: string = core.greet.sync('Ada');
void core.count.iterate('3').next().then((step) => step.value?.length);
// @ts-expect-error: bindCore takes only the core's exports
bindCore({ process: ['cnt'] });
// @ts-expect-error: greet is a text export, not a process one
bindCore({ process: ['greet'] });
console.log(hello);
