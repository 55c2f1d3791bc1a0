export * from "./button";
export * from "./input";
export * from "./checkbox";
export * from "./select";
export * from "./dialog";
export * from "./popover";
export * from "./misc";
export * from "./command";
