// ES module face of the vesksdk addon: the one instance of the CommonJS face,
// with every function as a named export and the exports object as default.
export * from './index.js';
export { default } from './index.js';
