import { expect, test } from 'vitest';
import { downloadPercent, TRANSLATION_MODEL_BYTES } from '../../src/download';

test.each([
  [0, 0],
  [Math.ceil(TRANSLATION_MODEL_BYTES / 2) - 1, 49],
  [Math.ceil(TRANSLATION_MODEL_BYTES / 2), 50],
  [TRANSLATION_MODEL_BYTES, 100],
])('%i bytes are %i percent', (bytes, percent) => {
  expect(downloadPercent(bytes)).toBe(percent);
});
