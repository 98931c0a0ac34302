// The maker's web pages that the Help, Grammar and Script menus open.
#ifndef TRELLAN_WEBPAGES_H
#define TRELLAN_WEBPAGES_H

namespace WebPages {
constexpr const char *QandA = "https://qa.ostrix.example/q2a/";
constexpr const char *BugTracker = "https://bugs.ostrix.example/";
constexpr const char *Tutorials = "https://trellan.ostrix.example/tutorials/";
constexpr const char *ProductSite = "https://trellan.ostrix.example/";
// On the grammar site (GrammarManager::grammarSite).
constexpr const char *GrammarPage = "formats.xml";
constexpr const char *ScriptPage = "scripts.html";
} // namespace WebPages

#endif
