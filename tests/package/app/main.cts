// A TypeScript application compiled as CommonJS (module nodenext).
import vesk = require('vesksdk');
import { exercise } from './expect.cjs';

const result: Promise<string> = vesk.callCore('echo', 'typed');
void result.catch(() => {});
exercise('typescript commonjs', vesk, process.argv[2]).catch((err: unknown) => {
  console.error(err);
  process.exitCode = 1;
});
