// Whether the pages the program opens may only read: set while the mode on the screen is Plan,
// read by every page's request guard at each request, so a page opened earlier (a browser
// session kept between calls) meets the mode of the moment. While it holds, a page's request
// goes out only by GET or HEAD and with no body: a script's POST or PUT, a form it submits and a
// beacon are refused, whatever address they go to (a local server the project serves too).
#pragma once

namespace zv::platform {

void set_pages_read_only(bool read_only);
bool pages_read_only();

}  // namespace zv::platform
