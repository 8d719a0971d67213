// The process entry of the CGI program: the form input is read once, before
// the page's own cgiMain runs, and cgiMain's result is the exit status.

#include <cstdio>

#include "cgi_form.h"

int cgiMain();

int main() {
  // Refused input (too large, a body shorter than announced) leaves no form
  // fields, which the page answers like a request without an action.
  (void)cgiReadFormInput(stdin);
  const int status = cgiMain();
  std::fflush(cgiOut);
  cgiFormClear();
  return status;
}
