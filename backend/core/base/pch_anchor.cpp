// The one source of the precompiled-header donor libraries; empty on purpose.
