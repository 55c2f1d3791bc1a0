// The overlay figures of the analysis drawings (one per drawing kind) and the
// two drawing tools the interface adds to the component's own. The analysis
// figures read their role's style at draw time, so a theme change restyles
// them with the next redraw.

import { registerOverlay, getSupportedOverlays, type OverlayFigure, type OverlayTemplate, type KLineData } from "klinecharts";
import { readTokens, withAlpha, type Tokens } from "@/format/colours";
import { useThemeStore } from "@/stores/theme";
import { fibPlan, markerPlace, markerTriangle, profileRects, rayEnd, roleStyle, type FibLevel, type ProfileBin, type Pt, type RoleStyle } from "./geometry";

export interface AnalysisExtend {
  role?: string;
  text?: string | null;
  data?: Record<string, unknown> | null;
  precision?: number;
}

export const KIND_OVERLAY: Record<string, string> = {
  hline: "qxHLine",
  segment: "qxSegment",
  ray: "qxRay",
  polyline: "qxPolyline",
  rect: "qxRect",
  zone: "qxZone",
  label: "qxLabel",
  marker: "qxMarker",
  fib: "qxFib",
  vprofile: "qxVolumeProfile",
};

const tokens = (): Tokens => readTokens(useThemeStore.getState().tokensVersion);

function styleOf(ext: AnalysisExtend | undefined): { s: RoleStyle; t: Tokens } {
  const t = tokens();
  const strength = ext?.data && typeof ext.data.strength === "number" ? ext.data.strength : null;
  return { s: roleStyle(ext?.role ?? "label", strength, t), t };
}

const line = (coordinates: Pt[], s: RoleStyle): OverlayFigure => ({
  type: "line",
  attrs: { coordinates },
  styles: { color: s.colour, size: s.width ?? 1, style: s.dashed ? "dashed" : "solid", dashedValue: [4, 3] },
  ignoreEvent: true,
});

function textFig(text: string | null | undefined, x: number, y: number, s: RoleStyle, t: Tokens, align: CanvasTextAlign = "left", baseline: CanvasTextBaseline = "bottom"): OverlayFigure[] {
  if (!text) return [];
  return [
    {
      type: "text",
      attrs: { x, y, text, align, baseline },
      styles: {
        color: s.colour,
        size: 11,
        backgroundColor: t.bgElevated,
        borderRadius: 3,
        paddingLeft: 4,
        paddingRight: 4,
        paddingTop: 2,
        paddingBottom: 2,
        borderSize: 0,
      },
      ignoreEvent: true,
    },
  ];
}

const at = (p: Pt, text: string | null | undefined, s: RoleStyle, t: Tokens) => textFig(text, p.x, p.y - 2, s, t);

function rectFigs(a: Pt, b: Pt, s: RoleStyle, border: boolean): OverlayFigure[] {
  const x = Math.min(a.x, b.x);
  const y = Math.min(a.y, b.y);
  return [
    {
      type: "rect",
      attrs: { x, y, width: Math.abs(a.x - b.x), height: Math.abs(a.y - b.y) },
      styles: {
        style: border ? "stroke_fill" : "fill",
        color: withAlpha(s.colour, s.fill ?? 0.12),
        borderColor: s.colour,
        borderSize: border ? (s.fill === null ? 1 : (s.width ?? 1)) : 0,
      },
      ignoreEvent: true,
    },
  ];
}

function barAt(list: readonly KLineData[], ts: number | undefined): KLineData | null {
  if (ts === undefined) return null;
  let lo = 0;
  let hi = list.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    const v = list[mid].timestamp;
    if (v === ts) return list[mid];
    if (v < ts) lo = mid + 1;
    else hi = mid - 1;
  }
  return null;
}

const base = {
  needDefaultPointFigure: false,
  needDefaultXAxisFigure: false,
  needDefaultYAxisFigure: false,
  lock: true,
} as const;

type Ext = AnalysisExtend;

function analysisTemplates(): OverlayTemplate<Ext>[] {
  return [
    {
      ...base,
      name: "qxHLine",
      totalStep: 2,
      createPointFigures: ({ coordinates, bounding, overlay }) => {
        const { s, t } = styleOf(overlay.extendData);
        const c = coordinates[0];
        if (!c) return [];
        return [line([{ x: 0, y: c.y }, { x: bounding.width, y: c.y }], s), ...textFig(overlay.extendData?.text, bounding.width - 4, c.y - 2, s, t, "right")];
      },
    },
    {
      ...base,
      name: "qxSegment",
      totalStep: 3,
      createPointFigures: ({ coordinates, overlay }) => {
        const { s, t } = styleOf(overlay.extendData);
        if (coordinates.length < 2) return [];
        return [line(coordinates.slice(0, 2), s), ...at(coordinates[1], overlay.extendData?.text, s, t)];
      },
    },
    {
      ...base,
      name: "qxRay",
      totalStep: 3,
      createPointFigures: ({ coordinates, bounding, overlay }) => {
        const { s, t } = styleOf(overlay.extendData);
        if (coordinates.length < 2) return [];
        return [line([coordinates[0], rayEnd(coordinates[0], coordinates[1], bounding.width)], s), ...at(coordinates[1], overlay.extendData?.text, s, t)];
      },
    },
    {
      ...base,
      name: "qxPolyline",
      totalStep: 3,
      createPointFigures: ({ coordinates, overlay }) => {
        const { s, t } = styleOf(overlay.extendData);
        if (coordinates.length < 2) return [];
        return [line(coordinates, s), ...at(coordinates[coordinates.length - 1], overlay.extendData?.text, s, t)];
      },
    },
    {
      ...base,
      name: "qxRect",
      totalStep: 3,
      createPointFigures: ({ coordinates, overlay }) => {
        const { s, t } = styleOf(overlay.extendData);
        if (coordinates.length < 2) return [];
        const [a, b] = coordinates;
        return [...rectFigs(a, b, s, true), ...textFig(overlay.extendData?.text, Math.min(a.x, b.x) + 2, Math.min(a.y, b.y) - 2, s, t)];
      },
    },
    {
      ...base,
      name: "qxZone",
      totalStep: 3,
      createPointFigures: ({ coordinates, overlay }) => {
        const { s, t } = styleOf(overlay.extendData);
        if (coordinates.length < 2) return [];
        const [a, b] = coordinates;
        return [...rectFigs(a, b, s, false), ...textFig(overlay.extendData?.text, Math.min(a.x, b.x) + 2, Math.min(a.y, b.y) - 2, s, t)];
      },
    },
    {
      ...base,
      name: "qxLabel",
      totalStep: 2,
      createPointFigures: ({ coordinates, overlay }) => {
        const { s, t } = styleOf(overlay.extendData);
        const c = coordinates[0];
        return c ? textFig(overlay.extendData?.text, c.x, c.y, s, t, "left", "middle") : [];
      },
    },
    {
      ...base,
      name: "qxMarker",
      totalStep: 2,
      createPointFigures: ({ coordinates, overlay, chart, yAxis }) => {
        const { s, t } = styleOf(overlay.extendData);
        const c = coordinates[0];
        if (!c) return [];
        const data = overlay.extendData?.data ?? {};
        const interactive = data.interactive === true;
        const bar = barAt(chart.getDataList(), overlay.points[0]?.timestamp);
        const place = markerPlace(data.position, bar, c.y, (p) => yAxis?.convertToPixel(p) ?? c.y);
        const dir = place.above ? -1 : 1;
        const text = overlay.extendData?.text;
        const figs: OverlayFigure[] = [];
        const plainText = (y: number, baseline: CanvasTextBaseline): OverlayFigure => ({
          type: "text",
          attrs: { x: c.x, y, text: text ?? "", align: "center", baseline },
          styles: { color: s.colour, size: 11, backgroundColor: "transparent", paddingLeft: 0, paddingRight: 0, paddingTop: 0, paddingBottom: 0, borderSize: 0 },
          ignoreEvent: !interactive,
        });
        if (data.shape === "text") {
          if (text) figs.push(plainText(place.y + dir * 3, place.above ? "bottom" : "top"));
        } else if (data.shape === "dot") {
          const cy = place.y + dir * 8;
          figs.push({ type: "circle", attrs: { x: c.x, y: cy, r: 3 }, styles: { style: "fill", color: s.colour }, ignoreEvent: !interactive });
          if (text) figs.push(plainText(cy + dir * 8, place.above ? "bottom" : "top"));
        } else {
          const tri = markerTriangle(c.x, place.y, place.above);
          figs.push({ type: "polygon", attrs: { coordinates: tri }, styles: { style: "fill", color: s.colour }, ignoreEvent: !interactive });
          if (text) figs.push(plainText(tri[1].y + dir * 2, place.above ? "bottom" : "top"));
        }
        void t;
        return figs;
      },
    },
    {
      ...base,
      name: "qxFib",
      totalStep: 3,
      createPointFigures: ({ coordinates, bounding, overlay, yAxis }) => {
        const { s, t } = styleOf(overlay.extendData);
        const c = coordinates[0];
        if (!c || !yAxis) return [];
        const plan = fibPlan((overlay.extendData?.data?.levels as FibLevel[] | undefined) ?? []);
        const prec = overlay.extendData?.precision ?? 2;
        const figs: OverlayFigure[] = [];
        if (plan.band) {
          const y1 = yAxis.convertToPixel(plan.band[0]);
          const y2 = yAxis.convertToPixel(plan.band[1]);
          figs.push({
            type: "rect",
            attrs: { x: c.x, y: Math.min(y1, y2), width: bounding.width - c.x, height: Math.abs(y1 - y2) },
            styles: { style: "fill", color: withAlpha(t.fib, 0.08) },
            ignoreEvent: true,
          });
        }
        for (const l of plan.lines) {
          const y = yAxis.convertToPixel(l.price);
          figs.push(line([{ x: c.x, y }, { x: bounding.width, y }], { ...s, dashed: l.dashed }));
          figs.push(...textFig(`${l.ratio} (${l.price.toFixed(prec)})`, c.x + 2, y - 2, s, t));
        }
        return figs;
      },
    },
    {
      ...base,
      name: "qxVolumeProfile",
      totalStep: 2,
      createPointFigures: ({ bounding, overlay, yAxis }) => {
        const t = tokens();
        if (!yAxis) return [];
        const d = overlay.extendData?.data ?? {};
        const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);
        const toY = (p: number) => yAxis.convertToPixel(p);
        const rects = profileRects((d.bins as ProfileBin[] | undefined) ?? [], {
          left: 0,
          width: bounding.width,
          widthRatio: num(d.width_ratio) ?? 0.25,
          side: typeof d.side === "string" ? d.side : "right",
          val: num(d.val),
          vah: num(d.vah),
        }, toY);
        const figs: OverlayFigure[] = rects.map((r) => ({
          type: "rect",
          attrs: { x: r.x, y: r.y, width: r.width, height: r.height },
          styles: { style: "fill", color: withAlpha(r.tone === "up" ? t.up : t.down, r.alpha) },
          ignoreEvent: true,
        }));
        const across = (price: number | null, width: number, dashed: boolean) => {
          if (price === null) return;
          const y = toY(price);
          figs.push(line([{ x: 0, y }, { x: bounding.width, y }], { colour: t.poc, width, dashed, fill: null }));
        };
        across(num(d.poc), 2, false);
        across(num(d.val), 1, true);
        across(num(d.vah), 1, true);
        return figs;
      },
    },
  ];
}

function userTemplates(): OverlayTemplate<unknown>[] {
  return [
    {
      name: "qxRectangle",
      totalStep: 3,
      needDefaultPointFigure: true,
      needDefaultXAxisFigure: true,
      needDefaultYAxisFigure: true,
      createPointFigures: ({ coordinates }) => {
        if (coordinates.length < 2) return [];
        const [a, b] = coordinates;
        return [
          {
            type: "rect",
            attrs: { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), width: Math.abs(a.x - b.x), height: Math.abs(a.y - b.y) },
            styles: { style: "stroke_fill" },
          },
        ];
      },
    },
    {
      name: "qxText",
      totalStep: 2,
      needDefaultPointFigure: true,
      createPointFigures: ({ coordinates, overlay }) => {
        const c = coordinates[0];
        const text = typeof overlay.extendData === "string" ? overlay.extendData : "";
        if (!c || !text) return [];
        return [
          {
            type: "text",
            attrs: { x: c.x, y: c.y, text, baseline: "bottom" },
            styles: { style: "fill", paddingLeft: 4, paddingRight: 4, paddingTop: 2, paddingBottom: 2, borderRadius: 3 },
          },
        ];
      },
    },
  ];
}

export function registerOverlays(): void {
  const known = new Set(getSupportedOverlays());
  for (const t of [...analysisTemplates(), ...userTemplates()] as OverlayTemplate[]) {
    if (!known.has(t.name)) registerOverlay(t);
  }
}
