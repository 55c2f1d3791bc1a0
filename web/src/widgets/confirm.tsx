// confirmDialog: an awaitable confirmation. The shell layout mounts one host;
// without it (early start, tests) the browser's own confirmation stands in.

import { useEffect, useState } from "react";
import {
  AlertDialog,
  AlertDialogAction,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from "./ui/dialog";

export interface ConfirmRequest {
  title: string;
  description?: string;
  confirmText?: string;
  danger?: boolean;
}

type Pending = ConfirmRequest & { resolve: (ok: boolean) => void };

let show: ((p: Pending) => void) | null = null;

export function confirmDialog(req: ConfirmRequest): Promise<boolean> {
  if (!show) return Promise.resolve(window.confirm(req.title));
  const host = show;
  return new Promise((resolve) => host({ ...req, resolve }));
}

export function ConfirmHost() {
  const [pending, setPending] = useState<Pending | null>(null);
  useEffect(() => {
    show = (p) =>
      setPending((cur) => {
        // A second request while one is open answers the first with "no".
        cur?.resolve(false);
        return p;
      });
    return () => {
      show = null;
    };
  }, []);
  const finish = (ok: boolean) => {
    pending?.resolve(ok);
    setPending(null);
  };
  return (
    <AlertDialog open={pending !== null} onOpenChange={(open) => !open && finish(false)}>
      {pending && (
        <AlertDialogContent>
          <AlertDialogHeader>
            <AlertDialogTitle>{pending.title}</AlertDialogTitle>
            {pending.description && <AlertDialogDescription>{pending.description}</AlertDialogDescription>}
          </AlertDialogHeader>
          <AlertDialogFooter>
            <AlertDialogCancel onClick={() => finish(false)}>取消</AlertDialogCancel>
            <AlertDialogAction danger={pending.danger} onClick={() => finish(true)}>
              {pending.confirmText ?? "确定"}
            </AlertDialogAction>
          </AlertDialogFooter>
        </AlertDialogContent>
      )}
    </AlertDialog>
  );
}
