import { PageFrame } from "../PageFrame";

export default function StockPage() {
  return <PageFrame />;
}
