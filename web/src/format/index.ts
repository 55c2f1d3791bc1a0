export * from "./number";
export * from "./time";
export * from "./symbol";
export * from "./labels";
export * from "./colours";
export * from "./platform";
