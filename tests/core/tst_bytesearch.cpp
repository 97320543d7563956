/*
 * Checks the pattern search, the two parsers that make patterns, and the scans that search data
 * fed in chunks. For the search and the chunk splits, a plain std::search over the whole data
 * gives the expected places, so the rows need not list them. A scan keeps state between calls: its
 * chunks must follow one another without a break, upwards or downwards, and skip() must account
 * for a stretch that could not be read. Random data comes from fixed seeds, so each run sees the
 * same bytes.
 */
#include "core/ByteSearch.h"

#include <QTest>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;
Q_DECLARE_METATYPE(Bytes)

namespace {

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Every place the pattern matches, by the plain definition.
std::vector<std::size_t> allHits(const Bytes& haystack, const Bytes& pattern, bool anyCase)
{
    auto same = [anyCase](std::uint8_t a, std::uint8_t b) {
        // Only A to Z are folded, by adding 32 (A is 65, a is 97); other bytes that differ by 32
        // stay apart.
        auto fold = [](std::uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + 32) : c; };
        return anyCase ? fold(a) == fold(b) : a == b;
    };
    std::vector<std::size_t> hits;
    // Moving on by one byte rather than by the pattern's length keeps overlapping hits: aa in
    // aaaaa gives 0, 1, 2 and 3.
    for (auto at = haystack.begin();; ++at) {
        at = std::search(at, haystack.end(), pattern.begin(), pattern.end(), same);
        if (at == haystack.end())
            return hits;
        hits.push_back(static_cast<std::size_t>(at - haystack.begin()));
    }
}

} // namespace

class TestByteSearch : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void findsLikeStdSearch_data();
    void findsLikeStdSearch();
    void anchorAvoidsFillerBytes();
    void hexPatterns_data();
    void hexPatterns();
    void textPatterns_data();
    void textPatterns();
    void scansAcrossEveryChunkSplit_data();
    void scansAcrossEveryChunkSplit();
    void gapBreaksTheCarry();
};

void TestByteSearch::findsLikeStdSearch_data()
{
    QTest::addColumn<Bytes>("haystack");
    QTest::addColumn<Bytes>("pattern");
    QTest::addColumn<bool>("anyCase");
    Bytes zeros(4096, 0);
    zeros[4000] = 0xAB;
    QTest::newRow("rare byte in zeros") << zeros << Bytes{0x00, 0xAB, 0x00} << false;
    QTest::newRow("zeros in zeros") << Bytes(100, 0) << Bytes(7, 0) << false;
    QTest::newRow("at the very start") << bytesOf("EFI PART....") << bytesOf("EFI PART") << false;
    QTest::newRow("at the very end") << bytesOf("........EFI PART") << bytesOf("EFI PART") << false;
    QTest::newRow("pattern as long as the data") << bytesOf("NTFS") << bytesOf("NTFS") << false;
    QTest::newRow("pattern longer than the data") << bytesOf("NTF") << bytesOf("NTFS") << false;
    // The literal is split because a hex escape takes in every hex digit after it, and b is one.
    QTest::newRow("one byte") << bytesOf("a\xff" "b\xff") << Bytes{0xFF} << false;
    QTest::newRow("overlapping hits") << bytesOf("aaaaa") << bytesOf("aa") << false;
    QTest::newRow("case matters") << bytesOf("Readme README readme") << bytesOf("README") << false;
    QTest::newRow("any case") << bytesOf("Readme README readme rEADME") << bytesOf("readme") << true;
    QTest::newRow("any case, no letters") << bytesOf("12-34 12-34") << bytesOf("2-3") << true;
    // The at sign is 0x40 and the backquote 0x60, one bit apart like the two cases of a letter. A
    // search that ignored that bit everywhere would report a second hit at 4.
    QTest::newRow("any case leaves other bytes alone") << bytesOf("a@b a`b") << bytesOf("a@B") << true;
    // Long stretches where the anchor turns up every few hundred bytes: the two-byte look.
    std::mt19937 random(11);
    Bytes noise(1 << 20);
    for (auto& b : noise)
        b = static_cast<std::uint8_t>(random());
    // Three bytes copied from the noise itself make sure of at least one hit, at 700001; chance
    // may add others, which allHits() finds too.
    const Bytes piece(noise.begin() + 700001, noise.begin() + 700004);
    QTest::newRow("random megabyte") << noise << piece << false;
    Bytes letters(1 << 20);
    // Without regard to case each letter matches half the time, so the eight letters match at
    // about one place in 256: thousands of hits and many more near misses.
    for (auto& b : letters)
        b = static_cast<std::uint8_t>("aAbB"[random() % 4]);
    QTest::newRow("letters of either case") << letters << bytesOf("abBaAbab") << true;
}

void TestByteSearch::findsLikeStdSearch()
{
    QFETCH(Bytes, haystack);
    QFETCH(Bytes, pattern);
    QFETCH(bool, anyCase);
    const std::vector<std::size_t> expected = allHits(haystack, pattern, anyCase);
    // The flag is set for every byte of the pattern, letter or not, so the search itself has to
    // leave digits and signs alone.
    const core::ByteSearch search(pattern, std::vector<bool>(pattern.size(), anyCase));
    const std::size_t first = search.findFirst(haystack.data(), haystack.size());
    const std::size_t last = search.findLast(haystack.data(), haystack.size());
    QCOMPARE(first, expected.empty() ? core::ByteSearch::NotFound : expected.front());
    QCOMPARE(last, expected.empty() ? core::ByteSearch::NotFound : expected.back());
}

void TestByteSearch::anchorAvoidsFillerBytes()
{
    // Searched first: the byte least likely on a disk, not the zeros, ones or spaces around it.
    QCOMPARE(core::ByteSearch({0x00, 0x00, 0x55, 0xAA}).anchorIndex(), 3u);
    QCOMPARE(core::ByteSearch({0xFF, 0xFF, 0x00, 0x7F}).anchorIndex(), 3u);
    // The full stop wins over the letters and the space; in the next check the capital X wins over
    // the small e on both sides.
    QCOMPARE(core::ByteSearch(bytesOf("the end.")).anchorIndex(), 7u);
    QCOMPARE(core::ByteSearch(bytesOf("eXe")).anchorIndex(), 1u);
}

void TestByteSearch::hexPatterns_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<Bytes>("bytes");
    QTest::addColumn<QString>("error");
    QTest::newRow("spaced") << "DE AD BE EF" << Bytes{0xDE, 0xAD, 0xBE, 0xEF} << "";
    QTest::newRow("packed, lower case") << "deadbeef" << Bytes{0xDE, 0xAD, 0xBE, 0xEF} << "";
    // Spaces may even split a pair: the digits 5, 5, a, a are read in twos.
    QTest::newRow("spaces anywhere") << "  5 5a a " << Bytes{0x55, 0xAA} << "";
    QTest::newRow("empty") << "" << Bytes{} << "Nothing to find.";
    QTest::newRow("only spaces") << "   " << Bytes{} << "Nothing to find.";
    QTest::newRow("odd") << "DE A" << Bytes{}
                         << "The hexadecimal digits are odd in number: every byte takes two.";
    // Positions count from 1 and include spaces: D, E, a space, A, then G at 5.
    QTest::newRow("not hex") << "DE AG" << Bytes{} << "\"G\" at position 5 is not a hexadecimal digit.";
    QTest::newRow("prefix") << "0xDE" << Bytes{} << "\"x\" at position 2 is not a hexadecimal digit.";
    // 131072 digits make exactly 65536 bytes, the longest pattern allowed; the next row has one
    // byte more.
    QTest::newRow("64 KiB") << QString(2 * 65536, QLatin1Char('a')) << Bytes(65536, 0xAA) << "";
    QTest::newRow("over 64 KiB") << QString(2 * 65537, QLatin1Char('a')) << Bytes{}
                                 << "The pattern is longer than 64 KiB.";
}

void TestByteSearch::hexPatterns()
{
    QFETCH(QString, text);
    QFETCH(Bytes, bytes);
    QFETCH(QString, error);
    const core::ParsedPattern parsed = core::parseHexPattern(text.toStdString());
    QCOMPARE(QString::fromStdString(parsed.error), error);
    QCOMPARE(parsed.bytes, bytes);
}

void TestByteSearch::textPatterns_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("utf16");
    QTest::addColumn<Bytes>("bytes");
    QTest::addColumn<QString>("error");
    QTest::newRow("ascii") << "Ab1" << false << Bytes{'A', 'b', '1'} << "";
    QTest::newRow("ascii refuses others") << QString::fromUtf8("caf\u00e9") << false << Bytes{}
                                          << QString::fromUtf8("\"\u00e9\" is not an ASCII character: find it as "
                                                               "UTF-16LE text or as hex bytes.");
    QTest::newRow("utf-16le") << QString::fromUtf8("A\u00e9\u20ac") << true << Bytes{'A', 0, 0xE9, 0, 0xAC, 0x20} << "";
    // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give 0xD83D and its lower ten,
    // 0x200, give 0xDE00, each stored low byte first.
    QTest::newRow("utf-16le surrogates") << QString::fromUtf8("\U0001F600") << true << Bytes{0x3D, 0xD8, 0x00, 0xDE}
                                         << "";
    QTest::newRow("empty") << "" << true << Bytes{} << "Nothing to find.";
}

void TestByteSearch::textPatterns()
{
    QFETCH(QString, text);
    QFETCH(bool, utf16);
    QFETCH(Bytes, bytes);
    QFETCH(QString, error);
    const core::ParsedPattern parsed = core::encodeTextPattern(
        text.toStdString(), utf16 ? core::TextEncoding::Utf16le : core::TextEncoding::Ascii);
    QCOMPARE(QString::fromStdString(parsed.error), error);
    QCOMPARE(parsed.bytes, bytes);
}

void TestByteSearch::scansAcrossEveryChunkSplit_data()
{
    QTest::addColumn<Bytes>("haystack");
    QTest::addColumn<Bytes>("pattern");
    QTest::addColumn<bool>("anyCase");
    std::mt19937 random(7);
    Bytes noise(300);
    for (auto& b : noise)
        b = static_cast<std::uint8_t>(random() % 4); // few values: many near misses
    QTest::newRow("noise") << noise << Bytes{1, 2, 3} << false;
    // UTF-16LE text, found without regard to case, across every split.
    const core::ParsedPattern word = core::encodeTextPattern("Disk", core::TextEncoding::Utf16le);
    Bytes text;
    for (char c : std::string("a DISK, a disk, a dIsK"))
        text.insert(text.end(), {static_cast<std::uint8_t>(c), 0});
    QTest::newRow("utf-16le any case") << text << word.bytes << true;
}

void TestByteSearch::scansAcrossEveryChunkSplit()
{
    QFETCH(Bytes, haystack);
    QFETCH(Bytes, pattern);
    QFETCH(bool, anyCase);
    const std::vector<std::size_t> hits = allHits(haystack, pattern, anyCase);
    // With a single hit the first and the last would be the same, and a scan that mixed them up
    // could pass.
    QVERIFY(hits.size() >= 2);
    std::vector<bool> letters(pattern.size());
    // Only letters get the flag here; the zero high bytes of UTF-16LE must match exactly.
    for (std::size_t i = 0; i < pattern.size(); ++i)
        letters[i] = anyCase && std::isalpha(pattern[i]);
    const core::ByteSearch search(pattern, letters);
    // Split the bytes into chunks of every size from 1 up, starting anywhere: forwards the first
    // hit at or after the start is found, backwards the last one before the end.
    const std::size_t n = haystack.size();
    // The longest pattern is 8 bytes, so chunks run from one byte, where a hit spans as many feeds
    // as the pattern has bytes, to one byte more than the whole pattern.
    for (std::size_t chunk = 1; chunk <= 9; ++chunk) {
        for (std::size_t start = 0; start < n; start += 37) {
            core::ForwardScan forwards(search, static_cast<std::int64_t>(start));
            std::optional<std::int64_t> found;
            for (std::size_t at = start; at < n && !found; at += chunk)
                found = forwards.feed(haystack.data() + at, std::min(chunk, n - at));
            const auto expected = std::find_if(hits.begin(), hits.end(), [start](std::size_t h) { return h >= start; });
            QCOMPARE(found.value_or(-1), expected == hits.end() ? -1 : static_cast<std::int64_t>(*expected));

            const std::size_t end = n - start; // the bytes before it
            core::BackwardScan backwards(search, static_cast<std::int64_t>(end));
            found.reset();
            for (std::size_t top = end; top > 0 && !found;) {
                const std::size_t size = std::min(chunk, top);
                // Lowered first, `top` is where the chunk begins. Chunks are taken from the end
                // down, yet the bytes inside each stay in their normal order.
                top -= size;
                found = backwards.feed(haystack.data() + top, size);
            }
            std::int64_t last = -1;
            // A hit must end by `end`, not just begin before it: with 44 bytes and start 37, end
            // is 7, and the hit at 4 runs to 12, so none is expected. Hits ascend, so the last one
            // that fits stays.
            for (std::size_t h : hits)
                if (h + pattern.size() <= end)
                    last = static_cast<std::int64_t>(h);
            QCOMPARE(found.value_or(-1), last);
        }
    }
}

void TestByteSearch::gapBreaksTheCarry()
{
    const core::ByteSearch search(bytesOf("ABCD"));
    const Bytes before = bytesOf("xxAB");
    const Bytes after = bytesOf("CDxxABCD");
    core::ForwardScan forwards(search, 1000);
    QVERIFY(!forwards.feed(before.data(), before.size()));
    forwards.skip(512); // "AB" + unreadable + "CD" is no hit
    // The first piece covers 1000 to 1003 and the gap 1004 to 1515, so the second begins at 1516
    // and its ABCD at 1520: skipped bytes count in the offset.
    QCOMPARE(forwards.feed(after.data(), after.size()).value_or(-1), 1000 + 4 + 512 + 4);

    core::BackwardScan backwards(search, 2000);
    QVERIFY(!backwards.feed(after.data(), 2)); // "CD"
    backwards.skip(512);
    // Backwards the later half comes first: CD was fed before the gap and AB after it, and joining
    // them would give a false hit.
    QCOMPARE(backwards.feed(before.data(), before.size()).value_or(-1), -1);
}

QTEST_APPLESS_MAIN(TestByteSearch)
#include "tst_bytesearch.moc"
