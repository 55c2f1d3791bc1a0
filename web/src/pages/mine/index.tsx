import { PageFrame } from "../PageFrame";

export default function MinePage() {
  return <PageFrame />;
}
