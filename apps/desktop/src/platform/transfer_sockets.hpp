#pragma once
// The sockets of the HTTP client's transfers, kept so that quitting can end their waits.
//
// libcurl looks at the quitting mark from its progress call, which a transfer waiting on a
// silent server gets only once a second: most of the time the program gives its work to end
// when asked to quit. The sockets are made and closed here, and all of them are shut down as
// quitting begins, which ends each wait at once.
#include <curl/curl.h>

namespace cv::http {

// libcurl's CURLOPT_OPENSOCKETFUNCTION and CURLOPT_CLOSESOCKETFUNCTION.
curl_socket_t open_transfer_socket(void* unused, curlsocktype purpose, curl_sockaddr* address);
int close_transfer_socket(void* unused, curl_socket_t socket);

}  // namespace cv::http
