import { PageFrame } from "../PageFrame";

export default function NewsPage() {
  return <PageFrame />;
}
