import { PageFrame } from "../PageFrame";

export default function SourcesPage() {
  return <PageFrame />;
}
