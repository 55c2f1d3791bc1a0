import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { QueryClient, type InfiniteData } from "@tanstack/react-query";
import type { AlertEvent, AlertEventPage } from "@/api/records";
import { AlertNotifier, applyDelivered, type NotifierDeps, type ToastRequest } from "./notifier";

function setup() {
  const toasts: ToastRequest[] = [];
  const deps = {
    toast: vi.fn((t: ToastRequest) => void toasts.push(t)),
    systemNotify: vi.fn(),
    incUnread: vi.fn(),
    invalidateEvents: vi.fn(),
    openDeepLink: vi.fn(),
    markRead: vi.fn(async () => {}),
    openAlertCentre: vi.fn(),
  } satisfies NotifierDeps;
  return { notifier: new AlertNotifier(deps), deps, toasts };
}

const event = (id: number, mac = "ok", extra: Partial<AlertEvent> = {}): AlertEvent => ({
  id,
  title: `提醒 ${id}`,
  body: `内容 ${id}`,
  delivered: { mac, feishu: "pending" },
  payload: { route: "chart", symbol: "SH:600519" },
  ...extra,
});

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2024, 0, 2, 10, 0, 0));
});
afterEach(() => vi.useRealTimers());

describe("AlertNotifier throttle", () => {
  it("shows three events of a burst at once and sums the rest two seconds after the first", () => {
    const { notifier, deps, toasts } = setup();
    for (let i = 1; i <= 5; i++) {
      notifier.handleAlertEvent(event(i));
      vi.advanceTimersByTime(150);
    }
    expect(toasts.map((t) => t.title)).toEqual(["提醒 1", "提醒 2", "提醒 3"]);
    expect(deps.systemNotify).toHaveBeenCalledTimes(3);
    expect(deps.incUnread).toHaveBeenCalledTimes(5);

    vi.advanceTimersByTime(2000 - 5 * 150 - 1);
    expect(toasts).toHaveLength(3);
    vi.advanceTimersByTime(1);
    expect(toasts).toHaveLength(4);
    expect(toasts[3].title).toBe("另有 2 条提醒");
    expect(toasts[3].duration).toBe(8000);
    expect(deps.systemNotify).toHaveBeenLastCalledWith("quibex 提醒", "另有 2 条提醒");
    toasts[3].action?.onClick();
    expect(deps.openAlertCentre).toHaveBeenCalled();

    // Nothing more is summed later, and a new burst starts a new window.
    vi.advanceTimersByTime(5000);
    expect(toasts).toHaveLength(4);
    notifier.handleAlertEvent(event(6));
    expect(toasts.at(-1)?.title).toBe("提醒 6");
  });

  it("a quiet event counts as unread but shows nothing", () => {
    const { notifier, deps, toasts } = setup();
    notifier.handleAlertEvent(event(1, "quiet"));
    expect(deps.incUnread).toHaveBeenCalledTimes(1);
    expect(deps.invalidateEvents).toHaveBeenCalledTimes(1);
    expect(toasts).toHaveLength(0);
    expect(deps.systemNotify).not.toHaveBeenCalled();
  });

  it("the channel test (id 0) shows but neither counts nor marks read", async () => {
    const { notifier, deps, toasts } = setup();
    notifier.handleAlertEvent(event(0));
    expect(deps.incUnread).not.toHaveBeenCalled();
    expect(deps.invalidateEvents).not.toHaveBeenCalled();
    expect(toasts).toHaveLength(1);
    expect(deps.systemNotify).toHaveBeenCalledWith("提醒 0", "内容 0");
    toasts[0].action?.onClick();
    expect(deps.openDeepLink).toHaveBeenCalledWith({ route: { tab: "chart" }, symbol: "SH:600519" });
    expect(deps.markRead).not.toHaveBeenCalled();
  });

  it("查看 opens the deep link and marks a stored event read", () => {
    const { notifier, deps, toasts } = setup();
    notifier.handleAlertEvent(event(9));
    expect(toasts[0].action?.label).toBe("查看");
    toasts[0].action?.onClick();
    expect(deps.openDeepLink).toHaveBeenCalled();
    expect(deps.markRead).toHaveBeenCalledWith(9);
  });

  it("an event without a deep link has no action and an empty body notifies with empty text", () => {
    const { notifier, deps, toasts } = setup();
    notifier.handleAlertEvent(event(3, "ok", { payload: { route: "nowhere" }, body: null }));
    expect(toasts[0].action).toBeUndefined();
    expect(deps.systemNotify).toHaveBeenCalledWith("提醒 3", "");
  });
});

describe("applyDelivered", () => {
  it("lays the new outcome over cached events without refetching", () => {
    const client = new QueryClient();
    const page = (items: AlertEvent[]): AlertEventPage => ({ items, next_cursor: null });
    const key = ["alerts", "events", false, 20];
    client.setQueryData<InfiniteData<AlertEventPage>>(key, {
      pages: [page([event(1), event(2)]), page([event(3)])],
      pageParams: [null, 2],
    });
    const other = client.getQueryData<InfiniteData<AlertEventPage>>(key)!.pages[1];
    applyDelivered(client, { kind: "alert_delivered", id: 2, delivered: { feishu: "ok" } });
    const after = client.getQueryData<InfiniteData<AlertEventPage>>(key)!;
    expect(after.pages[0].items[1].delivered).toEqual({ mac: "ok", feishu: "ok" });
    expect(after.pages[0].items[0].delivered).toEqual({ mac: "ok", feishu: "pending" });
    expect(after.pages[1]).toBe(other);
    expect(client.getQueryState(key)?.isInvalidated).toBe(false);
  });
});
