import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, render, waitFor } from "@testing-library/react";
import { ChartFrame, type OptionBuilder } from "./charts";

// jsdom draws nothing: the chart library's instance is a stand-in that records its drawings.
const chart = vi.hoisted(() => ({ init: vi.fn(), setOption: vi.fn() }));
vi.mock("echarts/core", async (original) => ({
  ...(await original<typeof import("echarts/core")>()),
  init: chart.init,
}));

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("ChartFrame", () => {
  it("a deferred chart holds its size and draws nothing until released, then reports its painted drawing", async () => {
    // jsdom lays nothing out: the box reports a width.
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(400);
    const { init, setOption } = chart;
    init.mockImplementation(() => ({ setOption, resize: vi.fn(), dispose: vi.fn(), on: vi.fn(), off: vi.fn(), getZr: () => ({ on: vi.fn(), off: vi.fn() }) }));
    const option: OptionBuilder = () => ({ series: [] });
    const drawn = vi.fn();
    const { container, rerender } = render(<ChartFrame option={option} height={120} defer onDrawn={drawn} />);
    expect((container.firstChild as HTMLElement).style.height).toBe("120px");
    await new Promise((r) => setTimeout(r, 50));
    expect(init).not.toHaveBeenCalled();
    expect(drawn).not.toHaveBeenCalled();

    rerender(<ChartFrame option={option} height={120} onDrawn={drawn} />);
    await waitFor(() => expect(drawn).toHaveBeenCalled());
    expect(init).toHaveBeenCalledTimes(1);
    expect(setOption).toHaveBeenCalledTimes(1);
  });
});
