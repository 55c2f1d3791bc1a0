import { PageFrame } from "../PageFrame";

export default function ScreenerPage() {
  return <PageFrame />;
}
