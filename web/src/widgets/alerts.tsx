// The bell in the top bar and the alert event item (also used by the alert centre).

import { useState } from "react";
import { BellIcon } from "lucide-react";
import { markRead, useAlertEvents, useMarkRead } from "@/api/alerts";
import { queryKeys } from "@/api/keys";
import { invalidateKeys } from "@/api/queryClient";
import type { AlertEvent } from "@/api/records";
import { deliveryLabel, fmtDateTime, fmtRelative, label } from "@/format";
import { cn } from "@/lib/utils";
import { useWrite } from "@/lib/write";
import { useAlertUnreadStore } from "@/stores/alerts";
import { openDeepLink, routeFromPayload, useNavStore } from "@/stores/nav";
import { EmptyState } from "./status";
import { Button } from "./ui/button";
import { Skeleton } from "./ui/misc";
import { Popover, PopoverContent, PopoverTrigger, Tip } from "./ui/popover";

export function unreadBadge(n: number): string {
  return n > 99 ? "99+" : String(n);
}

export function AlertEventItem({ event, compact = false, onOpened }: { event: AlertEvent; compact?: boolean; onOpened?: () => void }) {
  const link = routeFromPayload(event.payload ?? null);
  const open = useWrite(async () => {
    if (!event.read) {
      try {
        await markRead([event.id]);
      } catch {
        // the target still opens
      }
      invalidateKeys([queryKeys.alerts.eventsAll()]);
    }
    if (link) openDeepLink(link);
    onOpened?.();
  });
  return (
    <button type="button" onClick={() => void open()} className="flex w-full gap-2 rounded-md px-2 py-1.5 text-left hover:bg-bg-hover">
      <span
        aria-label={event.read ? "已读" : "未读"}
        className={cn("mt-1.5 size-1.5 shrink-0 rounded-full", event.read ? "bg-transparent" : "bg-brand")}
      />
      <span className="min-w-0 flex-1">
        <span className="flex items-baseline justify-between gap-2">
          <span className={cn("truncate text-[13px]", !event.read && "font-semibold")}>{event.title}</span>
          <Tip text={fmtDateTime(event.fired_at)}>
            <span className="shrink-0 text-xs text-fg-subtle">{fmtRelative(event.fired_at)}</span>
          </Tip>
        </span>
        {event.body && <span className={cn("block text-xs text-fg-muted", compact && "line-clamp-2")}>{event.body}</span>}
        {!compact && (
          <span className="mt-0.5 flex flex-wrap gap-x-3 text-xs text-fg-subtle">
            {Object.entries(event.delivered ?? {}).map(([ch, outcome]) => (
              <span key={ch}>
                {label("channel", ch)}：{deliveryLabel(outcome)}
              </span>
            ))}
            {link && <span className="text-brand">跳转 ▸</span>}
          </span>
        )}
      </span>
    </button>
  );
}

function BellList({ onClose }: { onClose: () => void }) {
  const events = useAlertEvents(false, 20);
  const items = (events.data?.pages ?? []).flatMap((p) => p?.items ?? []).slice(0, 20);
  const markAll = useMarkRead();
  return (
    <div className="flex max-h-[480px] flex-col">
      <div className="flex items-center justify-between border-b px-3 py-2">
        <span className="text-[13px] font-semibold">提醒</span>
        <Button variant="ghost" size="xs" disabled={markAll.isPending} onClick={() => markAll.mutate({ ids: null, all: true })}>
          全部已读
        </Button>
      </div>
      <div className="flex-1 overflow-y-auto p-1">
        {events.isLoading ? (
          <div className="space-y-2 p-2">
            <Skeleton className="h-8" />
            <Skeleton className="h-8" />
            <Skeleton className="h-8" />
          </div>
        ) : items.length === 0 ? (
          <EmptyState title="还没有提醒" />
        ) : (
          items.map((e) => <AlertEventItem key={e.id} event={e} compact onOpened={onClose} />)
        )}
      </div>
      <div className="border-t p-1">
        <Button
          variant="ghost"
          size="sm"
          className="w-full"
          onClick={() => {
            onClose();
            useNavStore.getState().navigate({ tab: "mine", sub: "alerts" });
          }}
        >
          查看全部
        </Button>
      </div>
    </div>
  );
}

export function AlertBell() {
  const unread = useAlertUnreadStore((s) => s.unread);
  const [open, setOpen] = useState(false);
  return (
    <Popover open={open} onOpenChange={setOpen}>
      <PopoverTrigger asChild>
        <Button variant="ghost" size="icon-sm" aria-label={unread > 0 ? `提醒（${unread} 条未读）` : "提醒"} className="relative">
          <BellIcon />
          {unread > 0 && (
            <span className="absolute -top-0.5 -right-0.5 min-w-4 rounded-full bg-danger px-1 text-center text-[10px] leading-4 text-white">
              {unreadBadge(unread)}
            </span>
          )}
        </Button>
      </PopoverTrigger>
      <PopoverContent align="end" className="w-96 p-0">
        {open && <BellList onClose={() => setOpen(false)} />}
      </PopoverContent>
    </Popover>
  );
}
