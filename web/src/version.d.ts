/** The program's version, from the file VERSION at build time. */
declare const __APP_VERSION__: string;
