// The Python texts of the binary-template module: the loader that names the
// folder of the template package, and the template program.
#ifndef TRELLAN_TEMPLATEPROGRAM_H
#define TRELLAN_TEMPLATEPROGRAM_H

// The loader is the prefix, the folder's UTF-8 bytes as hexadecimal digits and
// the suffix.
extern const char TemplateLoaderPrefix[];
extern const char TemplateLoaderSuffix[];
extern const char TemplateProgramSource[];

#endif
