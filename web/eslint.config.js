// Lint rules of the page. Besides the usual checks, the import direction:
// features are imported only by the shell; the layers below the stores
// (native, platform_api, protocols, lib) import no store, view or React code.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

const featureImport = {
  regex: "(^|/)features(/|$)",
  message: "Only the shell imports views (src/shell/).",
};
const upwardImports = [
  featureImport,
  { regex: "(^|/)(shell|stores|ui|i18n)(/|$)", message: "This layer sits below the stores and views." },
  { regex: "^react(-dom)?(/|$)", message: "This layer is free of React." },
];

export default tseslint.config(
  { ignores: ["dist", "node_modules", "art"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ["src/**/*.{ts,tsx}"],
    plugins: { "react-hooks": reactHooks },
    rules: {
      ...reactHooks.configs.recommended.rules,
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
    },
  },
  {
    // Views, stores and shared UI: no view imports another view.
    files: ["src/stores/**", "src/ui/**", "src/i18n/**"],
    rules: { "no-restricted-imports": ["error", { patterns: [featureImport] }] },
  },
  {
    files: ["src/features/**"],
    rules: {
      "no-restricted-imports": [
        "error",
        {
          patterns: [
            { regex: "^\\.\\./(?!\\.\\.)", message: "A view does not import another view." },
            { regex: "(^|/)shell(/|$)", message: "Views do not import the shell." },
          ],
        },
      ],
    },
  },
  {
    files: ["src/native/**", "src/platform_api/**", "src/protocols/**", "src/lib/**"],
    rules: { "no-restricted-imports": ["error", { patterns: upwardImports }] },
  },
  {
    // Node programs of the harness.
    files: ["tests/**/*.mjs", "*.js"],
    languageOptions: {
      globals: { process: "readonly", Buffer: "readonly", URL: "readonly", setTimeout: "readonly", console: "readonly" },
    },
  },
  {
    files: ["tests/**/*.{ts,mjs}"],
    rules: { "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }] },
  },
);
