// Settings › 通用: appearance, refresh intervals, calculation parameters and
// the shortcut list.

import { useThemeStore, type ThemePref, type UpDown } from "@/stores/theme";
import { useUiStore } from "@/stores/ui";
import { Segmented } from "@/widgets/inputs";
import { Button } from "@/widgets/ui/button";
import { Switch } from "@/widgets/ui/checkbox";
import { NumberSetting, Panel, SettingRow, useSettingsForm } from "./frame";

export default function GeneralSection() {
  const form = useSettingsForm();
  const { values, write } = form;
  const theme = useThemeStore();
  // The page turns at once; a refused write puts the previous look back.
  const setLook = (patch: { "ui.theme"?: ThemePref; "ui.updown"?: UpDown }) => {
    const before = { theme: theme.theme, updown: theme.updown };
    theme.apply(patch["ui.theme"] ?? before.theme, patch["ui.updown"] ?? before.updown);
    write(patch, () => useThemeStore.getState().apply(before.theme, before.updown));
  };
  const defaults = values?.["backtest.defaults"];
  const customised = defaults && typeof defaults === "object" ? Object.keys(defaults).length : 0;
  return (
    <>
      <Panel id="appearance" title="外观">
        <SettingRow title="主题" settingKey="ui.theme" values={values} write={(p) => setLook(p as { "ui.theme": ThemePref })}>
          <Segmented
            ariaLabel="主题"
            value={(values?.["ui.theme"] as ThemePref) ?? "dark"}
            onChange={(v) => setLook({ "ui.theme": v })}
            options={[
              { value: "dark", label: "深色" },
              { value: "light", label: "浅色" },
              { value: "system", label: "跟随系统" },
            ]}
          />
        </SettingRow>
        <SettingRow title="涨跌颜色" settingKey="ui.updown" values={values} write={(p) => setLook(p as { "ui.updown": UpDown })}>
          <Segmented
            ariaLabel="涨跌颜色"
            value={(values?.["ui.updown"] as UpDown) ?? "red_up"}
            onChange={(v) => setLook({ "ui.updown": v })}
            options={[
              { value: "red_up", label: "红涨绿跌" },
              { value: "green_up", label: "绿涨红跌" },
            ]}
          />
          <span className="text-xs text-fg-muted">示例</span>
          <span className="num text-xs text-up">+1.23%</span>
          <span className="num text-xs text-down">-1.23%</span>
        </SettingRow>
        <SettingRow title="自选侧栏" description="图表页和个股页显示自选列表" settingKey="ui.watchlist_panel" values={values} write={write}>
          <Switch aria-label="自选侧栏" checked={values?.["ui.watchlist_panel"] !== false} onCheckedChange={(v) => write({ "ui.watchlist_panel": v })} />
        </SettingRow>
      </Panel>
      <Panel id="refresh" title="刷新">
        <NumberSetting form={form} title="热力图刷新间隔" settingKey="ui.heatmap_refresh_sec" min={10} max={600} integer unit="秒" />
        <NumberSetting form={form} title="A 股、期货报价" description="交易时段的报价轮询间隔；太短可能被数据源限流" settingKey="quotes.poll_sec" min={3} max={60} integer unit="秒" />
        <NumberSetting form={form} title="港股、美股报价" description="延迟行情的轮询间隔" settingKey="quotes.poll_sec_delayed" min={15} max={600} integer unit="秒" />
      </Panel>
      <Panel id="calc" title="计算参数">
        <NumberSetting form={form} title="美股期权无风险利率" description="用于本地计算的希腊值和 Sell Put 的概率估算" settingKey="options.risk_free_us" min={0} max={20} step={0.01} unit="%" percent />
        <NumberSetting form={form} title="A 股 ETF 期权无风险利率" settingKey="options.risk_free_cn" min={0} max={20} step={0.01} unit="%" percent />
        <NumberSetting form={form} title="模拟盘偏差提醒阈值" settingKey="backtest.deviation_threshold_pct" min={0.5} max={50} step={0.5} unit="个百分点" />
        <SettingRow title="回测默认参数" description="在 策略 → 回测设置 里点'保存为默认'修改" settingKey="backtest.defaults" values={values} write={write}>
          <span className="text-sm">{customised ? `已自定义 ${customised} 项` : "使用系统默认"}</span>
        </SettingRow>
      </Panel>
      <Panel id="shortcuts" title="快捷键">
        <div>
          <Button size="sm" variant="outline" onClick={() => useUiStore.getState().setShortcuts(true)}>
            查看全部快捷键
          </Button>
        </div>
      </Panel>
    </>
  );
}
