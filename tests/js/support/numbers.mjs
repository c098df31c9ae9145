// Numbers outside the int32 range, as the modules read a count, a rate, a
// thread count or maxTokens: clamped to the nearest end of the range ('max':
// INT32_MAX, 'min': INT32_MIN), never wrapped modulo 2^32; NaN reads as no
// number at all ('none'), so the argument keeps its default.
export const outOfRange = [
  [2 ** 31, 'max'], [2 ** 32 - 1, 'max'], [2 ** 32 + 5, 'max'], [2 ** 40, 'max'], [2 ** 53, 'max'],
  [Infinity, 'max'],
  [-(2 ** 31) - 1, 'min'], [-(2 ** 32) + 5, 'min'], [-(2 ** 53), 'min'], [-Infinity, 'min'],
  [NaN, 'none'],
];

// outOfRange with what each reads as: read(value) for each class.
export const outOfRangeAs = (read) => outOfRange.map(([value, as]) => [value, read[as]]);
