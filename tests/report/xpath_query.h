// XPath queries over a parsed libxml2 document, shared by the chart (SVG) and report (HTML)
// tests.
#pragma once

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <string>
#include <vector>

namespace trv::testing {

// Text content (attr empty) or the attribute of every node matching the expression.
inline std::vector<std::string> xpath_all(xmlXPathContextPtr ctx, const std::string& xpath,
                                          const std::string& attr = {}) {
  std::vector<std::string> out;
  if (!ctx) return out;
  xmlXPathObjectPtr res = xmlXPathEvalExpression(BAD_CAST xpath.c_str(), ctx);
  if (!res) return out;
  if (res->nodesetval) {
    for (int i = 0; i < res->nodesetval->nodeNr; ++i) {
      xmlNode* n = res->nodesetval->nodeTab[i];
      xmlChar* v = attr.empty() ? xmlNodeGetContent(n) : xmlGetProp(n, BAD_CAST attr.c_str());
      out.emplace_back(v ? reinterpret_cast<const char*>(v) : "");
      xmlFree(v);
    }
  }
  xmlXPathFreeObject(res);
  return out;
}

}  // namespace trv::testing
