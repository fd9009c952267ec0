import { useEffect, useRef, useState } from "react";
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";
import { formatClock } from "../format";

export interface ChartSeries {
  label: string;
  colorVar: string;
  values: (number | null)[];
}

export interface TimeChartProps {
  times: number[];
  series: ChartSeries[];
  format: (value: number) => string;
  height: number;
  bare?: boolean;
  minMax?: number;
}

const AXIS_FONT = '500 11px "Pretendard Variable", Pretendard, system-ui, sans-serif';

/** The y range: from zero to the larger of minMax and 1.25 × the largest value (0 when none). */
export function yRange(values: readonly (readonly (number | null | undefined)[])[], minMax = 1): [number, number] {
  let max = 0;
  for (const series of values) for (const v of series) if (v != null && v > max) max = v;
  return [0, Math.max(minMax, max * 1.25)];
}

/** x labels show minutes and seconds for spans of at most five minutes, else hours and minutes. */
export function clockLabel(tickMs: number, timesMs: readonly number[]): string {
  const text = formatClock(tickMs);
  const short = timesMs.length > 1 && timesMs[timesMs.length - 1] - timesMs[0] <= 300_000;
  return short ? text.slice(-5) : text.slice(0, 5);
}

const PADDING: [number, number, number, number] = [8, 12, 0, 0];
const BARE_PADDING: [number, number, number, number] = [8, 10, 8, 4];
const Y_AXIS_WIDTH = 54;
const Y_AXIS_GAP = 5;
let measureContext: CanvasRenderingContext2D | null = null;

function labelWidth(text: string): number {
  measureContext ??= document.createElement("canvas").getContext("2d");
  if (!measureContext) return 0;
  measureContext.font = AXIS_FONT;
  return measureContext.measureText(text).width;
}

/** Time labels sit centred under their ticks; one too close to the right end would run off the
 *  canvas, so that tick goes without a label. */
function xLabelsThatFit(u: uPlot, splits: number[]): (number | null)[] {
  const right = u.bbox.width / uPlot.pxRatio + PADDING[1];
  const times = (u.data[0] as number[]).map((t) => t * 1000);
  return splits.map((s) => (u.valToPos(s, "x") + labelWidth(clockLabel(s * 1000, times)) / 2 <= right ? s : null));
}

/** The y axis is 54 px wide, wider only when a label needs more ("40.0 Mbps" is about 54 px at
 *  11 px): the canvas would cut off the start of a longer label. A widened axis keeps the gap on
 *  both sides of its labels. */
function yAxisSize(_u: uPlot, labels: string[] | null): number {
  if (!labels?.length) return Y_AXIS_WIDTH;
  const widest = Math.max(...labels.map(labelWidth));
  return Math.max(Y_AXIS_WIDTH, Math.ceil(widest) + Y_AXIS_GAP + Y_AXIS_GAP);
}

function cssVar(name: string): string {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

function toData(times: number[], series: ChartSeries[]): uPlot.AlignedData {
  return [times.map((t) => t / 1000), ...series.map((s) => s.values)] as uPlot.AlignedData;
}

/** Rebuild counter for theme changes: the system scheme or the root's data-theme attribute. */
function useThemeGeneration(): number {
  const [generation, setGeneration] = useState(0);
  useEffect(() => {
    const bump = () => setGeneration((g) => g + 1);
    const query = window.matchMedia?.("(prefers-color-scheme: dark)");
    query?.addEventListener("change", bump);
    const observer = new MutationObserver(bump);
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
    return () => {
      query?.removeEventListener("change", bump);
      observer.disconnect();
    };
  }, []);
  return generation;
}

export function TimeChart({ times, series, format, height, bare = false, minMax = 1 }: TimeChartProps) {
  const chartRef = useRef<HTMLDivElement>(null);
  const hostRef = useRef<HTMLDivElement>(null);
  const tipRef = useRef<HTMLDivElement>(null);
  const plotRef = useRef<uPlot | null>(null);
  const latest = useRef({ times, series, format, minMax });
  latest.current = { times, series, format, minMax };
  const generation = useThemeGeneration();
  const seriesKey = series.map((s) => s.label + s.colorVar).join("|");

  useEffect(() => {
    const host = hostRef.current!;
    const chart = chartRef.current!;
    const tip = tipRef.current!;
    const colors = latest.current.series.map((s) => cssVar(s.colorVar));
    const axisColor = cssVar("--chart-axis");
    const gridColor = cssVar("--chart-grid");
    const halo = cssVar("--bg");
    const labels = latest.current.series.map((s) => s.label);

    const drawMarkers = (u: uPlot) => {
      const ctx = u.ctx;
      const ratio = uPlot.pxRatio || window.devicePixelRatio || 1;
      const xs = u.data[0];
      for (let si = 1; si < u.data.length; si++) {
        const values = u.data[si];
        let idx = values.length - 1;
        while (idx >= 0 && values[idx] == null) idx--;
        if (idx < 0) continue;
        const x = u.valToPos(xs[idx], "x", true);
        const y = u.valToPos(values[idx] as number, "y", true);
        ctx.save();
        ctx.beginPath();
        ctx.arc(x, y, 6 * ratio, 0, Math.PI * 2);
        ctx.fillStyle = halo;
        ctx.fill();
        ctx.beginPath();
        ctx.arc(x, y, 4 * ratio, 0, Math.PI * 2);
        ctx.fillStyle = colors[si - 1];
        ctx.fill();
        ctx.restore();
      }
    };

    const updateTooltip = (u: uPlot) => {
      const { idx, left } = u.cursor;
      if (idx == null || left == null || left < 0) {
        tip.style.opacity = "0";
        return;
      }
      const { format: fmt } = latest.current;
      tip.replaceChildren();
      const head = document.createElement("div");
      head.textContent = formatClock((u.data[0][idx] as number) * 1000);
      tip.appendChild(head);
      for (let si = 1; si < u.data.length; si++) {
        const v = u.data[si][idx];
        const row = document.createElement("div");
        row.className = "row";
        const swatch = document.createElement("span");
        swatch.className = "swatch";
        swatch.style.background = colors[si - 1];
        const value = document.createElement("b");
        value.textContent = v == null ? "—" : fmt(v);
        row.append(swatch, value);
        if (u.data.length > 2) row.append(document.createTextNode(labels[si - 1]));
        tip.appendChild(row);
      }
      const overLeft = u.over.getBoundingClientRect().left - chart.getBoundingClientRect().left;
      const p = left + overLeft;
      const width = tip.offsetWidth;
      let x = p + 12;
      if (x + width > chart.clientWidth) x = p - width - 12;
      x = Math.max(0, x);
      tip.style.transform = `translate(${x}px, 2px)`;
      tip.style.opacity = "1";
    };

    const opts: uPlot.Options = {
      width: host.clientWidth,
      height,
      padding: bare ? BARE_PADDING : PADDING,
      legend: { show: false },
      scales: {
        x: { time: true },
        y: { range: (u) => yRange(u.data.slice(1) as (number | null)[][], latest.current.minMax) },
      },
      series: [
        {},
        ...colors.map((stroke, i) => ({ label: labels[i], stroke, width: 2, points: { show: false }, spanGaps: false })),
      ],
      axes: bare
        ? [{ show: false }, { show: false }]
        : [
            {
              stroke: axisColor,
              font: AXIS_FONT,
              size: 24,
              space: 80,
              grid: { show: false },
              ticks: { show: false },
              filter: xLabelsThatFit,
              values: (u, splits) => {
                const times = (u.data[0] as number[]).map((t) => t * 1000);
                return splits.map((s) => (s == null ? null : clockLabel(s * 1000, times)));
              },
            },
            {
              stroke: axisColor,
              font: AXIS_FONT,
              size: yAxisSize,
              gap: Y_AXIS_GAP,
              space: 38,
              grid: { stroke: gridColor, width: 1 },
              ticks: { show: false },
              values: (_u, splits) => splits.map((s) => latest.current.format(s)),
            },
          ],
      cursor: {
        x: true,
        y: false,
        drag: { x: false, y: false, setScale: false },
        points: {
          size: 9,
          width: 2,
          stroke: () => halo,
          fill: (_u, si) => colors[si - 1],
        },
      },
      hooks: { draw: [drawMarkers], setCursor: [updateTooltip] },
    };

    const plot = new uPlot(opts, toData(latest.current.times, latest.current.series), host);
    plotRef.current = plot;
    const observer = new ResizeObserver(() => {
      if (host.clientWidth > 0 && host.clientWidth !== plot.width) plot.setSize({ width: host.clientWidth, height });
    });
    observer.observe(host);
    return () => {
      observer.disconnect();
      plot.destroy();
      plotRef.current = null;
      tip.style.opacity = "0";
    };
  }, [seriesKey, height, bare, generation]);

  useEffect(() => {
    plotRef.current?.setData(toData(times, series));
  }, [times, series, minMax]);

  return (
    <div className="chart" ref={chartRef}>
      <div ref={hostRef} />
      <div className="chart-tooltip" ref={tipRef} />
    </div>
  );
}
