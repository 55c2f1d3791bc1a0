// Tags shared by the journal and the recorded views: at most 10, each at most
// 20 characters, no duplicates, blanks ignored.

export const MAX_TAGS = 10;
export const MAX_TAG_LEN = 20;

/** The list after adding typed text: trimmed, cut to 20 characters, unchanged when empty, present or full. */
export function addTag(tags: readonly string[], text: string): string[] {
  const tag = text.trim().slice(0, MAX_TAG_LEN);
  if (!tag || tags.includes(tag) || tags.length >= MAX_TAGS) return [...tags];
  return [...tags, tag];
}

/** Trimmed text, or null when nothing is left. */
export const trimmedOrNull = (text: string | null | undefined) => (text ?? "").trim() || null;
