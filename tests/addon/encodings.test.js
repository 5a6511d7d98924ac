'use strict';
// What crosses in which encoding: texts go to the core as UTF-8, with a lone
// surrogate of a JavaScript string as U+FFFD, and come back from UTF-8 with
// every invalid sequence as U+FFFD, the way TextDecoder reads it.
const assert = require('node:assert');
const { describe, test } = require('node:test');
const { corePath, loadAddon, asyncCall, processCall, progressTexts, nonAscii } = require('./helpers');

// INVALID_UTF8_TEXT of the C core: a stray continuation byte, a lone lead byte, an overlong NUL.
const invalidUtf8 = Buffer.from([0x61, 0x80, 0x62, 0xc3, 0x63, 0xc0, 0x80, 0x64]);
const decoded = new TextDecoder().decode(invalidUtf8);

describe('encodings', () => {
  const addon = loadAddon();
  addon.loadCore(corePath('core_c'));

  test('a lone surrogate reaches the core as U+FFFD, on every path', async () => {
    const cases = [['\uD800', '\uFFFD'], ['a\uDFFFb', 'a\uFFFDb'], ['\uDC00\uD800', '\uFFFD\uFFFD'], ['😀\uD83D', '😀\uFFFD']];
    for (const [sent, seen] of cases) {
      assert.strictEqual(addon.callCoreSync('echo', sent), seen);
      assert.deepStrictEqual((await asyncCall(addon, 'echo', sent)).args, [null, seen]);
      assert.deepStrictEqual(progressTexts(await processCall(addon, 'report_special', sent)).at(-1), seen);
      // Three bytes each, as U+FFFD takes in UTF-8.
      assert.strictEqual(addon.callCoreSync('arg_length', sent), String(Buffer.byteLength(seen)));
    }
  });

  // Around the sizes where the addon changes how it makes the block: encoded
  // here up to 256 units, written by Node-API on the stack up to 2,730 (three
  // bytes a unit at most) and into the block above, sized exactly above 64 Ki.
  test('the core never receives a null argument, and each ends at its first NUL, on every path', async () => {
    const texts = ['', '\0', 'ab\0cd', 'x'.repeat(255), 'x'.repeat(256), `${nonAscii}\0tail`.repeat(40),
      nonAscii.repeat(100), '日'.repeat(2730), `${'日'.repeat(2729)}\uD800`, '日'.repeat(2731), 'y'.repeat(70000)];
    for (const sent of texts) {
      const cut = sent.split('\0')[0].replace(/\uD800/g, '\uFFFD');
      const bytes = String(Buffer.byteLength(cut));
      const what = `a text of ${sent.length} units`;
      assert.strictEqual(addon.callCoreSync('arg_length', sent), bytes, what);
      assert.deepStrictEqual((await asyncCall(addon, 'arg_length', sent)).args, [null, bytes], what);
      assert.strictEqual(progressTexts(await processCall(addon, 'report_special', sent)).at(-1), cut, what);
    }
    assert.strictEqual(addon.callCoreSync('null_arg_count', ''), '0');
  });

  test('invalid UTF-8 from the core arrives as TextDecoder reads it, every bad sequence a U+FFFD', async () => {
    assert.strictEqual(decoded, 'a\uFFFDb\uFFFDc\uFFFD\uFFFDd');
    assert.strictEqual(addon.callCoreSync('invalid_utf8', ''), decoded);
    assert.deepStrictEqual((await asyncCall(addon, 'invalid_utf8', '')).args, [null, decoded]);
    assert.deepStrictEqual(progressTexts(await processCall(addon, 'report_invalid_utf8', '')), [decoded]);
  });
});
