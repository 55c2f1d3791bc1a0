import { PageFrame } from "../PageFrame";

export default function StrategyPage() {
  return <PageFrame />;
}
