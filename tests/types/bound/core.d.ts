// Written by vesksdk-types from libexample_core_go.h: the exports of that core, for
// bindCore. Write it again when the core's exports change.
import 'vesksdk';

declare module 'vesksdk' {
  interface CoreExports {
    /** char* greet(char* arg); */
    greet: 'text';
    /** char* count(char* arg, progress_sink sink, void* ctx); */
    count: 'process';
  }
}
