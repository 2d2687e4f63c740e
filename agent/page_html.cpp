/*
 * Defines the page text that the server's "/" route sends.
 */
#include "agent/page.h"
namespace ekvo::agent {
const char* const kPageHtml = "";
}
