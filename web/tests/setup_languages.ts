import { loadLanguage } from "../src/i18n";

await Promise.all([loadLanguage("en"), loadLanguage("zh")]);
