import { PageFrame } from "../PageFrame";

export default function ChartPage() {
  return <PageFrame />;
}
