import { PageFrame } from "../PageFrame";

export default function SettingsPage() {
  return <PageFrame />;
}
