/* A resolver for the tests that need names whose lookup never ends: preloaded into the program
 * (LD_PRELOAD), its getaddrinfo sits for a minute (or the seconds in STALLING_RESOLVER_SECONDS) on
 * any name under "stall.test" and then fails, as a resolver whose server has gone quiet does;
 * any name under "now.test" answers 127.0.0.1 at once, as a name in the resolver's cache does;
 * any name under "none.test" is not found at once, as a name the name servers know nothing of;
 * every other name goes to the C library's own. No real name server is needed, nor any network. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

static const char kStalledDomain[] = "stall.test";
static const char kAtOnceDomain[] = "now.test";
static const char kNoneDomain[] = "none.test";
static const long kStallSeconds = 60;

static char lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

/* The name is the domain itself or ends in "." and the domain; a final dot is allowed. */
static int under(const char* name, const char* domain) {
  size_t n = strlen(name);
  const size_t d = strlen(domain);
  if (n > 0 && name[n - 1] == '.') --n;
  if (n < d) return 0;
  for (size_t i = 0; i < d; ++i)
    if (lower(name[n - d + i]) != domain[i]) return 0;
  return n == d || name[n - d - 1] == '.';
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  if (node != NULL && under(node, kStalledDomain)) {
    const char* given = getenv("STALLING_RESOLVER_SECONDS");
    const long seconds = given != NULL && atol(given) > 0 ? atol(given) : kStallSeconds;
    struct timespec left = {seconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return EAI_AGAIN;
  }
  if (node != NULL && under(node, kNoneDomain)) return EAI_NONAME;
  /* Looked up at each call: the pointer is the same every time, and a lookup is no cost next to
   * a name resolution. */
  getaddrinfo_fn real = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
  if (real == NULL) return EAI_SYSTEM;
  if (node != NULL && under(node, kAtOnceDomain)) return real("127.0.0.1", service, hints, res);
  return real(node, service, hints, res);
}
