// Mounts the alert rule dialog, loading its chunk only once it is first opened.

import { Suspense, lazy, useState, useEffect } from "react";
import { useAlertUnreadStore } from "@/stores/alerts";

const AlertRuleDialog = lazy(() => import("./AlertRuleDialog"));

export function AlertRuleDialogHost() {
  const open = useAlertUnreadStore((s) => s.dialog.open);
  const [wanted, setWanted] = useState(open);
  useEffect(() => {
    if (open) setWanted(true);
  }, [open]);
  if (!wanted && !open) return null;
  return (
    <Suspense fallback={null}>
      <AlertRuleDialog />
    </Suspense>
  );
}
