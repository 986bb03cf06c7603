// Total size of the three Chinese-to-English model files; the progress channel counts bytes
// over all of them.
export const TRANSLATION_MODEL_BYTES = 119123183;

export function downloadPercent(bytes: number): number {
  return Math.floor((bytes / TRANSLATION_MODEL_BYTES) * 100);
}
