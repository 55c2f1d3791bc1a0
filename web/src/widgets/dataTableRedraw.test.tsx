// What a data table draws again when its rows change: appended rows alone,
// and a sorted long list in the shown rows' own elements.

import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { DataTable, type Column } from "./DataTable";

interface Rec {
  id: string;
  v: number;
}

afterEach(cleanup);

/** Columns whose cell counts how often each record's cell is drawn. */
function counted() {
  const draws = new Map<string, number>();
  const columns: Column<Rec>[] = [
    { id: "id", header: "代码", value: (r) => r.id },
    {
      id: "v",
      header: "数值",
      align: "right",
      value: (r) => r.v,
      cell: (r) => {
        draws.set(r.id, (draws.get(r.id) ?? 0) + 1);
        return String(r.v);
      },
    },
  ];
  return { draws, columns };
}

const recs = (from: number, n: number): Rec[] => Array.from({ length: n }, (_, i) => ({ id: `r${from + i}`, v: ((from + i) * 7) % 11 }));
const shown = () => screen.getAllByRole("row").slice(1);

describe("DataTable redraws", () => {
  it("appending a page draws only the new rows; a changed record or new columns draw again", () => {
    const { draws, columns } = counted();
    const first = recs(0, 5);
    const { rerender } = render(<DataTable columns={columns} rows={first} rowKey={(r) => r.id} />);
    expect([...draws.values()]).toEqual([1, 1, 1, 1, 1]);

    // The next page: the same records in a new list, as a paged query gives them.
    rerender(<DataTable columns={columns} rows={[...first, ...recs(5, 3)]} rowKey={(r) => r.id} />);
    expect(shown()).toHaveLength(8);
    expect(Object.fromEntries(draws)).toMatchObject({ r0: 1, r4: 1, r5: 1, r7: 1 });

    const edited = [...first, ...recs(5, 3)];
    edited[2] = { ...edited[2], v: 99 };
    rerender(<DataTable columns={columns} rows={edited} rowKey={(r) => r.id} />);
    expect(draws.get("r2")).toBe(2);
    expect(draws.get("r1")).toBe(1);
    expect(shown()[2].textContent).toBe("r299");

    rerender(<DataTable columns={columns.map((c) => ({ ...c }))} rows={edited} rowKey={(r) => r.id} />);
    expect(draws.get("r1")).toBe(2);
  });

  it("sorting a long list keeps the shown rows' elements and shows the sorted records in them", () => {
    // A viewport for the virtual rows (the test DOM lays nothing out).
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(300);
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(600);
    const { columns } = counted();
    const rows = recs(0, 150);
    render(<DataTable columns={columns} rows={rows} rowKey={(r) => r.id} virtual />);
    const before = shown();
    expect(before.length).toBeGreaterThan(5);
    expect(before.length).toBeLessThan(60);
    fireEvent.click(screen.getByText("数值"));
    const after = shown();
    // Descending first for a right-aligned column; ties keep the original order.
    const want = [...rows].sort((a, b) => b.v - a.v || Number(a.id.slice(1)) - Number(b.id.slice(1)));
    expect(after.map((r) => r.textContent)).toEqual(want.slice(0, after.length).map((r) => `${r.id}${r.v}`));
    expect(after.every((el, i) => el === before[i])).toBe(true);
  });
});
