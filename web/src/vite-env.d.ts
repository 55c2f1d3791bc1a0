/// <reference types="vite/client" />

/** True only in the end-to-end build, which installs the test hooks (see lib/testHooks). */
declare const __QX_TEST_HOOKS__: boolean;
