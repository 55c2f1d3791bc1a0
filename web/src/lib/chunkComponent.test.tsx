import { Component, type ReactNode } from "react";
import { act, cleanup, render, screen } from "@testing-library/react";
import { chunkComponent } from "./chunkComponent";

afterEach(cleanup);

const Placeholder = () => <div>占位</div>;
const Panel = () => <div>面板</div>;

class Boundary extends Component<{ children: ReactNode }, { error: unknown }> {
  state = { error: null as unknown };
  static getDerivedStateFromError(error: unknown) {
    return { error };
  }
  render() {
    return this.state.error ? <div>加载失败</div> : this.props.children;
  }
}

describe("chunkComponent", () => {
  it("shows the placeholder until the chunk is in, then draws it; a loaded chunk draws at once", async () => {
    let arrive: (m: { default: typeof Panel }) => void = () => {};
    const importer = vi.fn(() => new Promise<{ default: typeof Panel }>((r) => (arrive = r)));
    const { component: Lazy, load } = chunkComponent(importer, Placeholder);
    const first = render(<Lazy />);
    expect(screen.getByText("占位")).toBeTruthy();
    await act(async () => arrive({ default: Panel }));
    expect(screen.getByText("面板")).toBeTruthy();
    first.unmount();

    await load();
    render(<Lazy />);
    // Drawn in the first render: no placeholder frame.
    expect(screen.getByText("面板")).toBeTruthy();
    expect(screen.queryByText("占位")).toBeNull();
    expect(importer).toHaveBeenCalledTimes(1);
  });

  it("hands a failed load to the error boundary and loads again on the next mount", async () => {
    const importer = vi.fn().mockRejectedValueOnce(new Error("offline")).mockResolvedValue({ default: Panel });
    const { component: Lazy } = chunkComponent(importer, Placeholder);
    vi.spyOn(console, "error").mockImplementation(() => {});
    const first = render(
      <Boundary>
        <Lazy />
      </Boundary>,
    );
    expect(await screen.findByText("加载失败")).toBeTruthy();
    first.unmount();
    render(<Lazy />);
    expect(await screen.findByText("面板")).toBeTruthy();
    expect(importer).toHaveBeenCalledTimes(2);
  });
});
