import { PageFrame } from "../PageFrame";

export default function MarketPage() {
  return <PageFrame />;
}
