/*
 * Builds complete feed documents in memory as strings of XML. corpus() creates one Writer and
 * passes it by reference to a function for each format, which appends the channel header, the
 * items and the closing tags to a string. Text, dates and choices are drawn from the Writer's
 * single random sequence, so adding, dropping or moving one draw changes what follows it in that
 * document and in the later ones. HTML bodies come from the Writer too, and the format functions
 * decide whether to escape them, wrap them in CDATA or insert them as elements.
 */
#pragma once
// The generated feed corpus: what a reader meets, from blogs in RSS 2.0 with content:encoded,
// news feeds with escaped HTML descriptions only, Atom with html and xhtml content, RSS 1.0, and
// podcasts with iTunes tags and enclosures; most feeds are small, a few are large. It comes from
// a fixed seed, so the benchmarks, the comparison script and the tests read the same bytes.
#include <random>
#include <string>
#include <vector>

namespace cv::bench {

class Writer {
 public:
  explicit Writer(unsigned seed) : rng_(seed) {}

  // Both ends are included, and lo must not be above hi.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // Draws from 1 to 100, so 0 never succeeds and 100 always does.
  bool chance(int percent) { return pick(1, 100) <= percent; }

  // Joins n random words with single spaces; zero or less gives an empty string. The words hold no
  // markup characters, which is why callers may put them into XML unescaped. Keep it so when
  // adding words. Some are accented or CJK, so the documents contain multi-byte UTF-8.
  std::string words(int n) {
    static const char* const kWords[] = {
        "the",     "reader",  "feed",     "server",   "release", "notes",   "garden",   "river",
        "city",    "council", "budget",   "library",  "compiler", "kernel", "memory",   "cache",
        "café",    "naïve",   "résumé",   "über",     "straße",  "日本語",  "中文",     "données",
        "episode", "guest",   "interview", "season",  "weather", "storm",   "morning",  "evening",
        "update",  "patch",   "security", "advisory", "recipe",  "bread",   "tomatoes", "harvest"};
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += kWords[pick(0, static_cast<int>(std::size(kWords)) - 1)];
    }
    return s;
  }

  // A paragraph of article HTML with the inline markup and entities real posts carry.
  std::string paragraph(const std::string& site) {
    // The paragraph stays open while the inline pieces are added, and the image and the quotation
    // follow after it is closed. The result has to be well-formed XML as well as HTML, because
    // atom() places it unescaped inside XHTML content: tags are closed, and the entities are
    // numeric or among those XML predefines.
    std::string p = "<p>" + words(pick(20, 60));
    if (chance(60)) p += " <a href=\"https://" + site + "/ref/" + std::to_string(pick(1, 9999)) + "?a=1&amp;b=2\">" + words(3) + "</a>";
    if (chance(40)) p += " <em>" + words(2) + "</em> &#8212; " + words(5);
    if (chance(30)) p += " &#8220;" + words(4) + "&#8221; &amp; more";
    if (chance(20)) p += " <code>x &lt; y &amp;&amp; z</code>";
    p += ".</p>";
    // Closed with a slash for the sake of XML; HTML alone would not need it.
    if (chance(15)) p += "<img src=\"https://cdn." + site + "/img/" + std::to_string(pick(1, 99999)) + ".jpg\" alt=\"" + words(2) + "\"/>";
    if (chance(10)) p += "<blockquote><p>" + words(pick(10, 30)) + "</p></blockquote>";
    return p;
  }

  // Paragraphs run together without a separator, and a count of zero gives an empty body. The text
  // never contains the sequence that ends a CDATA section, so callers can wrap it in one as it is.
  std::string body(const std::string& site, int paragraphs) {
    std::string b;
    for (int i = 0; i < paragraphs; ++i) b += paragraph(site);
    return b;
  }

  std::string slug() {
    // Three to seven words with the spaces turned into hyphens. Accented and CJK letters stay as
    // raw UTF-8, so the links carry them too. Slugs may repeat; callers add the item's number to
    // keep links apart.
    std::string s = words(pick(3, 7));
    for (char& c : s)
      if (c == ' ') c = '-';
    return s;
  }

  std::string rfc2822(int i) {
    static const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    // 1 February 2026 is a Sunday; each item is a day older than the one before, month after month
    // of the same February.
    int day = 28 - (i % 28);
    // Index into kDays, which starts at Monday. Day 1 gives 6, Sunday, and day 28 gives 33 % 7 =
    // 5, Saturday.
    int weekday = (day + 5) % 7;
    char buf[64];
    // The time of day is random, and the zone is written as +0000 or GMT about equally often, so a
    // date parser meets both forms.
    std::snprintf(buf, sizeof buf, "%s, %02d Feb 2026 %02d:%02d:%02d %s", kDays[weekday], day, pick(0, 23), pick(0, 59),
                  pick(0, 59), chance(50) ? "+0000" : "GMT");
    return buf;
  }

  std::string rfc3339(int i) {
    char buf[64];
    // Items count down from the 28th: item 0 is on the 28th, item 27 on the 1st, and item 28 is
    // back on the 28th. Two calls for the same item share the day but draw their own time and
    // zone.
    std::snprintf(buf, sizeof buf, "2026-02-%02dT%02d:%02d:%02d%s", 28 - (i % 28), pick(0, 23), pick(0, 59),
                  pick(0, 59), chance(50) ? "Z" : "+02:00");
    return buf;
  }

 private:
  // The only state. The methods are not const because a draw advances it.
  std::mt19937 rng_;
};

// Works in one pass, so the ampersands it writes are not escaped again. Those already in the HTML
// are: &amp; becomes &amp;amp;, and an XML parser then gives back the original HTML. The
// characters replaced are ASCII, so bytes of multi-byte UTF-8 letters pass through unchanged.
inline std::string escape(const std::string& html) {
  std::string out;
  for (char c : html) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

inline std::string blog_rss(Writer& w, int f, int items) {
  // The feed number goes into the host name, so no two feeds of one format share links or ids.
  std::string site = "blog" + std::to_string(f) + ".example";
  std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<rss version=\"2.0\" xmlns:content=\"http://purl.org/rss/1.0/modules/content/\" "
                  "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:atom=\"http://www.w3.org/2005/Atom\">\n"
                  "<channel>\n<title>" + w.words(3) + " blog</title>\n<link>https://" + site + "/</link>\n"
                  "<atom:link href=\"https://" + site + "/feed/\" rel=\"self\" type=\"application/rss+xml\"/>\n"
                  "<description>" + w.words(8) + "</description>\n<language>en-US</language>\n"
                  "<generator>https://wordpress.org/?v=6.4</generator>\n";
  for (int i = 0; i < items; ++i) {
    std::string url = "https://" + site + "/2026/02/" + w.slug() + "-" + std::to_string(i) + "/";
    // The full post, 3 to 12 paragraphs, goes unescaped into a CDATA section, while the
    // description holds just a teaser of plain words.
    std::string html = w.body(site, w.pick(3, 12));
    // The teaser ends in a bracketed ellipsis, so three closing brackets stand in a row: the first
    // is text and the other two end the CDATA section. XML leaves the numeric reference in there
    // alone, for the HTML step to decode.
    d += "<item>\n<title>" + escape(w.words(w.pick(3, 9))) + "</title>\n<link>" + url + "</link>\n"
         "<dc:creator><![CDATA[" + w.words(2) + "]]></dc:creator>\n<pubDate>" + w.rfc2822(i) + "</pubDate>\n"
         "<category><![CDATA[" + w.words(1) + "]]></category>\n<category><![CDATA[" + w.words(1) + "]]></category>\n"
         "<guid isPermaLink=\"false\">https://" + site + "/?p=" + std::to_string(1000 + i) + "</guid>\n"
         "<description><![CDATA[" + w.words(w.pick(20, 50)) + " [&#8230;]]]></description>\n"
         "<content:encoded><![CDATA[" + html + "]]></content:encoded>\n</item>\n";
  }
  return d + "</channel>\n</rss>\n";
}

inline std::string news_rss(Writer& w, int f, int items) {
  std::string site = "news" + std::to_string(f) + ".example";
  std::string d = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\" "
                  "xmlns:media=\"http://search.yahoo.com/mrss/\">\n<channel>\n<title>" + w.words(2) +
                  " News</title>\n<link>https://" + site + "/</link>\n<description>" + w.words(6) +
                  "</description>\n<ttl>15</ttl>\n";
  for (int i = 0; i < items; ++i) {
    // Kept without a query because it is used twice: the guid is this bare address, while the link
    // adds tracking parameters. For these items the two therefore differ, although the guid is
    // marked as a permalink.
    std::string url = "https://" + site + "/world/" + w.slug() + "-" + std::to_string(60000 + i);
    d += "<item>\n<title>" + escape(w.words(w.pick(5, 12))) + "</title>\n<link>" + url + "?utm_source=rss&amp;utm_medium=feed</link>\n"
         "<guid isPermaLink=\"true\">" + url + "</guid>\n<pubDate>" + w.rfc2822(i) + "</pubDate>\n"
         "<description>" + escape(w.body(site, w.pick(1, 4))) + "</description>\n"
         "<media:thumbnail url=\"https://cdn." + site + "/t/" + std::to_string(i) + ".jpg\" width=\"240\" height=\"135\"/>\n"
         "</item>\n";
  }
  return d + "</channel>\n</rss>\n";
}

inline std::string podcast_rss(Writer& w, int f, int items) {
  std::string site = "cast" + std::to_string(f) + ".example";
  std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\" "
                  "xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\" "
                  "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\">\n<channel>\n<title>The " +
                  w.words(2) + " Show</title>\n<link>https://" + site + "/</link>\n<itunes:author>" + w.words(2) +
                  "</itunes:author>\n<itunes:image href=\"https://" + site + "/art.jpg\"/>\n"
                  "<itunes:category text=\"Technology\"/>\n<itunes:explicit>false</itunes:explicit>\n";
  for (int i = 0; i < items; ++i) {
    // Episodes count down as the dates do. With 10 items the first is episode 10 and the last
    // episode 1.
    std::string id = std::to_string(items - i);
    // The duration is minutes and seconds. Seconds start at 10, so they have two digits without
    // padding.
    d += "<item>\n<title>Episode " + id + ": " + escape(w.words(w.pick(3, 8))) + "</title>\n"
         "<link>https://" + site + "/episodes/" + id + "</link>\n<guid isPermaLink=\"false\">" + site + "-ep-" + id +
         "</guid>\n<pubDate>" + w.rfc2822(i) + "</pubDate>\n<itunes:duration>" + std::to_string(w.pick(10, 90)) +
         ":" + std::to_string(w.pick(10, 59)) + "</itunes:duration>\n"
         "<itunes:subtitle>" + escape(w.words(w.pick(6, 14))) + "</itunes:subtitle>\n";
    // About three episodes in ten have no summary, leaving the subtitle and the description.
    if (w.chance(70)) d += "<itunes:summary>" + escape(w.words(w.pick(30, 90))) + "</itunes:summary>\n";
    // Show notes end in a list, markup that paragraph() does not produce. The enclosure's length
    // further down is a random number, not the size of a real file.
    d += "<description><![CDATA[" + w.body(site, w.pick(1, 3)) + "<ul><li>" + w.words(4) + "</li><li>" + w.words(4) +
         "</li></ul>]]></description>\n"
         "<enclosure url=\"https://media." + site + "/ep" + id + ".mp3\" length=\"" + std::to_string(w.pick(1000000, 90000000)) +
         "\" type=\"audio/mpeg\"/>\n<itunes:episodeType>full</itunes:episodeType>\n</item>\n";
  }
  return d + "</channel>\n</rss>\n";
}

inline std::string atom(Writer& w, int f, int entries) {
  std::string site = "atom" + std::to_string(f) + ".example";
  std::string d = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\" xml:lang=\"en\">\n"
                  "<title type=\"text\">" + w.words(3) + "</title>\n<subtitle>" + w.words(6) + "</subtitle>\n"
                  "<link rel=\"alternate\" type=\"text/html\" href=\"https://" + site + "/\"/>\n"
                  "<link rel=\"self\" href=\"https://" + site + "/atom.xml\"/>\n<id>tag:" + site + ",2026:feed</id>\n"
                  "<updated>2026-02-28T10:00:00Z</updated>\n";
  for (int i = 0; i < entries; ++i) {
    // Reused for the page link and, with a suffix, for the comments link. A reader has to tell
    // them apart by rel, since both stand in the same entry.
    std::string url = "https://" + site + "/posts/" + w.slug() + "-" + std::to_string(i) + ".html";
    d += "<entry>\n<title type=\"html\">" + escape(w.words(w.pick(3, 9))) + "</title>\n"
         "<link rel=\"alternate\" type=\"text/html\" href=\"" + url + "\"/>\n"
         "<link rel=\"replies\" type=\"application/atom+xml\" href=\"" + url + "/comments.xml\"/>\n"
         "<id>tag:" + site + ",2026:post-" + std::to_string(i) + "</id>\n<published>" + w.rfc3339(i) +
         "</published>\n<updated>" + w.rfc3339(i) + "</updated>\n<author><name>" + w.words(2) +
         "</name><email>a@" + site + "</email></author>\n<category term=\"" + w.words(1) + "\"/>\n";
    if (w.chance(50)) d += "<summary type=\"text\">" + escape(w.words(w.pick(15, 40))) + "</summary>\n";
    // Chooses how the content is carried: 0 to 5 escaped, about 60%; 6 to 8 in CDATA, about 30%; 9
    // as XHTML, about 10%.
    int kind = w.pick(0, 9);
    if (kind < 6) {
      d += "<content type=\"html\">" + escape(w.body(site, w.pick(2, 10))) + "</content>\n";
    } else if (kind < 9) {
      // Once the XML is parsed, this gives the same kind of HTML string as the escaped form.
      d += "<content type=\"html\"><![CDATA[" + w.body(site, w.pick(2, 10)) + "]]></content>\n";
    } else {
      // Here the body becomes child elements rather than text. Atom requires the single div in the
      // XHTML namespace around it.
      d += "<content type=\"xhtml\"><div xmlns=\"http://www.w3.org/1999/xhtml\">" + w.body(site, w.pick(2, 6)) +
           "</div></content>\n";
    }
    d += "</entry>\n";
  }
  return d + "</feed>\n";
}

inline std::string rss1(Writer& w, int f, int items) {
  std::string site = "rdf" + std::to_string(f) + ".example";
  std::vector<std::string> urls;
  // Links are made before anything is written, because RSS 1.0 lists them in the channel and
  // repeats them on the items. A second slug() call would draw other words and break the match.
  for (int i = 0; i < items; ++i) urls.push_back("https://" + site + "/entry/" + std::to_string(i) + "/" + w.slug());
  std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rdf:RDF "
                  "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" xmlns=\"http://purl.org/rss/1.0/\" "
                  "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
                  "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\">\n"
                  "<channel rdf:about=\"https://" + site + "/index.rdf\">\n<title>" + w.words(3) + "</title>\n"
                  "<link>https://" + site + "/</link>\n<description>" + w.words(6) + "</description>\n"
                  "<items><rdf:Seq>\n";
  for (const auto& u : urls) d += "<rdf:li rdf:resource=\"" + u + "\"/>\n";
  d += "</rdf:Seq></items>\n</channel>\n";
  for (int i = 0; i < items; ++i) {
    // The rdf:about value must equal the rdf:resource given for this item in the channel's list.
    d += "<item rdf:about=\"" + urls[i] + "\">\n<title>" + escape(w.words(w.pick(3, 8))) + "</title>\n<link>" + urls[i] +
         "</link>\n<description>" + escape(w.words(w.pick(20, 60))) + "</description>\n<dc:creator>" + w.words(2) +
         "</dc:creator>\n<dc:date>" + w.rfc3339(i) + "</dc:date>\n<dc:subject>" + w.words(1) + "</dc:subject>\n";
    // About four items in ten are left with the plain description alone.
    if (w.chance(60)) d += "<content:encoded><![CDATA[" + w.body(site, w.pick(2, 8)) + "]]></content:encoded>\n";
    d += "</item>\n";
  }
  return d + "</rdf:RDF>\n";
}

// 60 feeds: mostly 10 to 50 items, a few large ones as a busy news site or an old podcast has.
inline std::vector<std::string> corpus() {
  // A fixed seed and a fresh Writer for each call, so a repeated call in the same program returns
  // the same documents.
  Writer w(20260215);
  std::vector<std::string> docs;
  const int sizes[] = {10, 15, 20, 25, 30, 40, 50, 60, 100, 200};
  for (int f = 0; f < 60; ++f) {
    // The bounds match the ten entries of sizes, so change them together. Each size is equally
    // likely, which puts about one feed in five at 100 or 200 items.
    int n = sizes[w.pick(0, 9)];
    // Ten rounds of six: 20 blogs, and 10 each of news, Atom, podcast and RSS 1.0 feeds.
    switch (f % 6) {
      case 0:
      case 1: docs.push_back(blog_rss(w, f, n)); break;
      case 2: docs.push_back(news_rss(w, f, n)); break;
      case 3: docs.push_back(atom(w, f, n)); break;
      case 4: docs.push_back(podcast_rss(w, f, n)); break;
      default: docs.push_back(rss1(w, f, n)); break;
    }
  }
  return docs;
}

}  // namespace cv::bench
