// Types of the vesksdk addon's ES module face: every function as a named
// export, and the CommonJS exports object as the default export.
export * from './index.js';
import * as vesk from './index.js';
export default vesk;
