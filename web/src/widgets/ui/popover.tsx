import * as React from "react";
import { ContextMenu as CM, DropdownMenu as DM, Popover as PopoverPrimitive, Tooltip as TooltipPrimitive } from "radix-ui";
import { CheckIcon, ChevronRightIcon } from "lucide-react";
import { cn } from "@/lib/utils";

const floating = "z-50 rounded-md border bg-popover text-popover-foreground shadow-md outline-none";

export function Popover(props: React.ComponentProps<typeof PopoverPrimitive.Root>) {
  return <PopoverPrimitive.Root data-slot="popover" {...props} />;
}
export function PopoverTrigger(props: React.ComponentProps<typeof PopoverPrimitive.Trigger>) {
  return <PopoverPrimitive.Trigger data-slot="popover-trigger" {...props} />;
}
export function PopoverContent({
  className,
  align = "center",
  sideOffset = 4,
  ...props
}: React.ComponentProps<typeof PopoverPrimitive.Content>) {
  return (
    <PopoverPrimitive.Portal>
      <PopoverPrimitive.Content
        data-slot="popover-content"
        align={align}
        sideOffset={sideOffset}
        className={cn(floating, "w-72 p-3", className)}
        {...props}
      />
    </PopoverPrimitive.Portal>
  );
}

export function TooltipProvider({ delayDuration = 300, ...props }: React.ComponentProps<typeof TooltipPrimitive.Provider>) {
  return <TooltipPrimitive.Provider data-slot="tooltip-provider" delayDuration={delayDuration} {...props} />;
}
export function Tooltip(props: React.ComponentProps<typeof TooltipPrimitive.Root>) {
  return <TooltipPrimitive.Root data-slot="tooltip" {...props} />;
}
export function TooltipTrigger(props: React.ComponentProps<typeof TooltipPrimitive.Trigger>) {
  return <TooltipPrimitive.Trigger data-slot="tooltip-trigger" {...props} />;
}
export function TooltipContent({ className, sideOffset = 4, ...props }: React.ComponentProps<typeof TooltipPrimitive.Content>) {
  return (
    <TooltipPrimitive.Portal>
      <TooltipPrimitive.Content
        data-slot="tooltip-content"
        sideOffset={sideOffset}
        className={cn(
          "z-50 max-w-[320px] whitespace-pre-line rounded-md border bg-bg-elevated px-2 py-1 text-xs text-fg shadow-md",
          className,
        )}
        {...props}
      />
    </TooltipPrimitive.Portal>
  );
}

/** A tooltip around one trigger element; no tooltip when the text is empty. */
export function Tip({ text, children, side }: { text?: React.ReactNode; children: React.ReactElement; side?: "top" | "bottom" | "left" | "right" }) {
  if (text === undefined || text === null || text === "") return children;
  return (
    <Tooltip>
      <TooltipTrigger asChild>{children}</TooltipTrigger>
      <TooltipContent side={side}>{text}</TooltipContent>
    </Tooltip>
  );
}

const item =
  "relative flex cursor-default select-none items-center gap-2 rounded-sm px-2 py-1 text-[13px] outline-none focus:bg-accent data-[disabled]:pointer-events-none data-[disabled]:opacity-50 data-[variant=destructive]:text-danger";

export function DropdownMenu(props: React.ComponentProps<typeof DM.Root>) {
  return <DM.Root data-slot="dropdown-menu" {...props} />;
}
export function DropdownMenuTrigger(props: React.ComponentProps<typeof DM.Trigger>) {
  return <DM.Trigger data-slot="dropdown-menu-trigger" {...props} />;
}
export function DropdownMenuContent({ className, sideOffset = 4, ...props }: React.ComponentProps<typeof DM.Content>) {
  return (
    <DM.Portal>
      <DM.Content data-slot="dropdown-menu-content" sideOffset={sideOffset} className={cn(floating, "min-w-[8rem] p-1", className)} {...props} />
    </DM.Portal>
  );
}
export function DropdownMenuItem({
  className,
  variant,
  ...props
}: React.ComponentProps<typeof DM.Item> & { variant?: "default" | "destructive" }) {
  return <DM.Item data-slot="dropdown-menu-item" data-variant={variant} className={cn(item, className)} {...props} />;
}
export function DropdownMenuCheckboxItem({ className, children, ...props }: React.ComponentProps<typeof DM.CheckboxItem>) {
  return (
    <DM.CheckboxItem data-slot="dropdown-menu-checkbox-item" className={cn(item, "pl-7", className)} {...props}>
      <span className="absolute left-2 flex size-3.5 items-center justify-center">
        <DM.ItemIndicator data-slot="dropdown-menu-checkbox-item-indicator">
          <CheckIcon className="size-4" />
        </DM.ItemIndicator>
      </span>
      {children}
    </DM.CheckboxItem>
  );
}
export function DropdownMenuSeparator({ className, ...props }: React.ComponentProps<typeof DM.Separator>) {
  return <DM.Separator data-slot="dropdown-menu-separator" className={cn("-mx-1 my-1 h-px bg-border", className)} {...props} />;
}

export function ContextMenu(props: React.ComponentProps<typeof CM.Root>) {
  return <CM.Root data-slot="context-menu" {...props} />;
}
export function ContextMenuTrigger(props: React.ComponentProps<typeof CM.Trigger>) {
  return <CM.Trigger data-slot="context-menu-trigger" {...props} />;
}
export function ContextMenuContent({ className, ...props }: React.ComponentProps<typeof CM.Content>) {
  return (
    <CM.Portal>
      <CM.Content data-slot="context-menu-content" className={cn(floating, "min-w-[8rem] p-1", className)} {...props} />
    </CM.Portal>
  );
}
export function ContextMenuItem({
  className,
  variant,
  ...props
}: React.ComponentProps<typeof CM.Item> & { variant?: "default" | "destructive" }) {
  return <CM.Item data-slot="context-menu-item" data-variant={variant} className={cn(item, className)} {...props} />;
}
export function ContextMenuSub(props: React.ComponentProps<typeof CM.Sub>) {
  return <CM.Sub data-slot="context-menu-sub" {...props} />;
}
export function ContextMenuSubTrigger({ className, children, ...props }: React.ComponentProps<typeof CM.SubTrigger>) {
  return (
    <CM.SubTrigger data-slot="context-menu-sub-trigger" className={cn(item, className)} {...props}>
      {children}
      <ChevronRightIcon className="ml-auto size-4" />
    </CM.SubTrigger>
  );
}
export function ContextMenuSubContent({ className, ...props }: React.ComponentProps<typeof CM.SubContent>) {
  return (
    <CM.Portal>
      <CM.SubContent data-slot="context-menu-sub-content" className={cn(floating, "min-w-[8rem] p-1", className)} {...props} />
    </CM.Portal>
  );
}
export function ContextMenuSeparator({ className, ...props }: React.ComponentProps<typeof CM.Separator>) {
  return <CM.Separator data-slot="context-menu-separator" className={cn("-mx-1 my-1 h-px bg-border", className)} {...props} />;
}
