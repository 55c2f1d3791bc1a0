// Desktop notifications through the lazily loaded native module. Every failure
// leaves notifications off; toasts inside the page still appear.

let granted = false;
let modulePromise: Promise<typeof import("./native")> | null = null;

function load(): Promise<typeof import("./native")> {
  if (!modulePromise) {
    modulePromise = import("./native");
    modulePromise.catch(() => {
      modulePromise = null;
    });
  }
  return modulePromise;
}

export function notificationsGranted(): boolean {
  return granted;
}

export async function checkNotificationPermission(): Promise<boolean> {
  try {
    granted = await (await load()).isPermissionGranted();
  } catch {
    granted = false;
  }
  return granted;
}

export async function requestNotificationPermission(): Promise<NotificationPermission> {
  try {
    const answer = await (await load()).requestPermission();
    granted = answer === "granted";
    return answer;
  } catch {
    granted = false;
    return "denied";
  }
}

export async function systemNotify(title: string, body: string): Promise<void> {
  if (!granted) return;
  try {
    (await load()).sendNotification({ title, body });
  } catch {
    // a lost notification is not worth an error
  }
}
