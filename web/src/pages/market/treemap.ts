// The heat map's geometry: a squarified two-level tree map (sectors, then their
// stocks) computed into flat arrays, so that thousands of leaves lay out, draw
// and hit-test without an object per rectangle.

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

/**
 * Squarified layout of the sizes (any order; zero and negative sizes get no
 * area) into the rectangle. Answers one rectangle per input, in input order.
 */
export function squarify(sizes: ArrayLike<number>, rect: Rect): Rect[] {
  const n = sizes.length;
  const out: Rect[] = new Array(n);
  const order: number[] = [];
  let total = 0;
  for (let i = 0; i < n; i++) {
    const s = sizes[i];
    if (s > 0 && Number.isFinite(s)) {
      order.push(i);
      total += s;
    } else out[i] = { x: rect.x, y: rect.y, w: 0, h: 0 };
  }
  if (order.length === 0 || rect.w <= 0 || rect.h <= 0) {
    for (const i of order) out[i] = { x: rect.x, y: rect.y, w: 0, h: 0 };
    return out;
  }
  order.sort((a, b) => sizes[b] - sizes[a]);
  const scale = (rect.w * rect.h) / total;
  let { x, y, w, h } = rect;
  let start = 0;
  while (start < order.length) {
    const side = Math.min(w, h);
    // Grow the row while the worst aspect ratio improves.
    let sum = 0;
    let end = start;
    let worst = Infinity;
    while (end < order.length) {
      const a = sizes[order[end]] * scale;
      const nextSum = sum + a;
      const rowMax = sizes[order[start]] * scale;
      const rowMin = a;
      const s2 = nextSum * nextSum;
      const side2 = side * side;
      const ratio = Math.max((side2 * rowMax) / s2, s2 / (side2 * rowMin));
      if (ratio > worst) break;
      worst = ratio;
      sum = nextSum;
      end++;
    }
    // Lay the row along the shorter side.
    const thick = sum / side;
    let off = 0;
    for (let k = start; k < end; k++) {
      const a = sizes[order[k]] * scale;
      const len = thick > 0 ? a / thick : 0;
      out[order[k]] = w >= h ? { x, y: y + off, w: thick, h: len } : { x: x + off, y, w: len, h: thick };
      off += len;
    }
    if (w >= h) {
      x += thick;
      w -= thick;
    } else {
      y += thick;
      h -= thick;
    }
    start = end;
  }
  return out;
}

export interface TreeGroupIn {
  size: number;
  leaves: ReadonlyArray<{ size: number | null }>;
}

export interface TreeLayout {
  groups: Rect[];
  /** Whether a group's rectangle has room for its header line. */
  headed: boolean[];
  /** Leaf rectangles as x, y, w, h quadruples, in group order then leaf order. */
  leaves: Float32Array;
  /** Group index and leaf index of each leaf rectangle. */
  leafGroup: Int32Array;
  leafIndex: Int32Array;
}

export const GROUP_GAP = 2;
export const HEADER = 16;

/**
 * Groups sized by their leaves' total size (or their own `size` when their
 * leaves carry none), separated by gaps, each with a header line when tall
 * enough, and their leaves squarified inside.
 */
export function layoutTreemap(groups: readonly TreeGroupIn[], width: number, height: number): TreeLayout {
  const gsize = groups.map((g) => {
    let s = 0;
    for (const l of g.leaves) if (l.size && l.size > 0) s += l.size;
    return s > 0 ? s : Math.max(0, g.size || 0);
  });
  const grects = squarify(gsize, { x: 0, y: 0, w: width, h: height });
  let count = 0;
  for (const g of groups) count += g.leaves.length;
  const leaves = new Float32Array(count * 4);
  const leafGroup = new Int32Array(count);
  const leafIndex = new Int32Array(count);
  const headed: boolean[] = [];
  let k = 0;
  groups.forEach((g, gi) => {
    const r = grects[gi];
    const inner = { x: r.x + GROUP_GAP / 2, y: r.y + GROUP_GAP / 2, w: Math.max(0, r.w - GROUP_GAP), h: Math.max(0, r.h - GROUP_GAP) };
    const head = inner.h > HEADER * 3 && inner.w > 40;
    headed.push(head);
    const body = head ? { x: inner.x, y: inner.y + HEADER, w: inner.w, h: inner.h - HEADER } : inner;
    const sizes = g.leaves.map((l) => (l.size && l.size > 0 ? l.size : 0));
    const lr = squarify(sizes, body);
    for (let i = 0; i < lr.length; i++, k++) {
      leaves[k * 4] = lr[i].x;
      leaves[k * 4 + 1] = lr[i].y;
      leaves[k * 4 + 2] = lr[i].w;
      leaves[k * 4 + 3] = lr[i].h;
      leafGroup[k] = gi;
      leafIndex[k] = i;
    }
  });
  return { groups: grects, headed, leaves, leafGroup, leafIndex };
}

/** The leaf rectangle under the point (index into the layout's leaves), or -1. */
export function hitLeaf(layout: TreeLayout, px: number, py: number): number {
  const a = layout.leaves;
  for (let k = 0, n = a.length / 4; k < n; k++) {
    const x = a[k * 4];
    const y = a[k * 4 + 1];
    if (px >= x && py >= y && px < x + a[k * 4 + 2] && py < y + a[k * 4 + 3]) return k;
  }
  return -1;
}

export const LABEL_MIN_AREA = 1600;

/** The label font size of a leaf of this pixel area; null when it carries no label. */
export function labelFontSize(area: number): number | null {
  if (!(area >= LABEL_MIN_AREA)) return null;
  return Math.round(Math.min(16, Math.max(10, Math.sqrt(area) / 7)));
}

/** The eleven colour-step values of the legend: min + (max − min) × i / 10. */
export function legendSteps(min: number, max: number): number[] {
  return Array.from({ length: 11 }, (_, i) => min + ((max - min) * i) / 10);
}
