/*
 * Checks the request signer against two worked examples of the store's signing scheme by comparing
 * every intermediate string it exposes, not just the final signature, so a failure points at the
 * step that went wrong. The intermediates are the key time, signing key, header and parameter
 * lists, their encoded pairs, the string to sign and the authorization value. It then checks how
 * values and object keys are percent-encoded, and how an XML error body is read.
 */
#include "service/object_store.h"

#include <gtest/gtest.h>

#include <string>

namespace gadri::service {
namespace {

// The worked examples of the object store's public signing documentation.
constexpr const char* kDocSecretId = "AKYIRah5evwswVqWfp9EegxTZOmAqdwp6J4c";
constexpr const char* kDocSecretKey = "BQVER16l1b9kFNSQOitCOgVbedMXGSyi";

// The headers go in with mixed case and in no order, and there are no query parameters. The
// expected header_list shows names come back lowercased and sorted alphabetically, and both
// parameter outputs are empty strings.
TEST(StoreSignature, MatchesTheDocumentedUploadExample) {
    SignatureInput in;
    in.method = "PUT";
    in.path = "/exampleobject(腾讯云)";
    in.headers = {{"Date", "Thu, 16 May 2019 06:45:51 GMT"},
                  {"Host", "examplebucket-1250000000.cos.ap-beijing.myqcloud.com"},
                  {"Content-Type", "text/plain"},
                  {"Content-Length", "13"},
                  {"Content-MD5", "mQ/fVh815F3k6TAUm8m0eg=="},
                  {"x-cos-acl", "private"},
                  {"x-cos-grant-read", "uin=\"100000000011\""}};
    // start and end are Unix seconds; key_time joins them with a semicolon, as in
    // 1557989151;1557996351.
    in.start = 1557989151;
    in.end = 1557996351;
    Signature s = sign_request(in, kDocSecretId, kDocSecretKey);
    EXPECT_EQ(s.key_time, "1557989151;1557996351");
    EXPECT_EQ(s.sign_key, "eba0344084c261bfc8c658e45c1d513bc4cf6147");
    EXPECT_EQ(s.url_param_list, "");
    EXPECT_EQ(s.http_parameters, "");
    EXPECT_EQ(s.header_list,
              "content-length;content-md5;content-type;date;host;x-cos-acl;x-cos-grant-read");
    // Each pair is lowercased name, '=', encoded value, joined by '&' in header_list order. Values
    // are percent-encoded: '/' becomes %2F, '=' %3D, ',' %2C, space %20, ':' %3A and '"' %22,
    // while dots and hyphens in the host stay as they are.
    EXPECT_EQ(
        s.http_headers,
        "content-length=13&content-md5=mQ%2FfVh815F3k6TAUm8m0eg%3D%3D&content-type=text%2Fplain&"
        "date=Thu%2C%2016%20May%202019%2006%3A45%3A51%20GMT&"
        "host=examplebucket-1250000000.cos.ap-beijing.myqcloud.com&x-cos-acl=private&"
        "x-cos-grant-read=uin%3D%22100000000011%22");
    // Three lines, each ending in a newline including the last: the algorithm name, the key time,
    // and a 40-hex-digit digest.
    EXPECT_EQ(s.string_to_sign,
              "sha1\n1557989151;1557996351\n8b2751e77f43a0995d6e9eb9477f4b685cca4172\n");
    EXPECT_EQ(s.signature, "3b8851a11a569213c17ba8fa7dcf2abec6935172");
    // The q- fields are joined by '&'. q-sign-time and q-key-time both carry key_time, the header
    // list appears with its semicolons unencoded, and q-url-param-list is present even when empty.
    EXPECT_EQ(s.authorization,
              "q-sign-algorithm=sha1&q-ak=AKYIRah5evwswVqWfp9EegxTZOmAqdwp6J4c&"
              "q-sign-time=1557989151;1557996351&q-key-time=1557989151;1557996351&"
              "q-header-list=content-length;content-md5;content-type;date;host;x-cos-acl;x-cos-"
              "grant-read&"
              "q-url-param-list=&q-signature=3b8851a11a569213c17ba8fa7dcf2abec6935172");
    // The example's request line carries the same path encoded.
    EXPECT_EQ(object_url_path("exampleobject(腾讯云)"),
              "/exampleobject%28%E8%85%BE%E8%AE%AF%E4%BA%91%29");
}

// The parameters go in reverse alphabetical order. url_param_list and http_parameters show they
// are sorted by name, with cache-control before content-type.
TEST(StoreSignature, MatchesTheDocumentedDownloadExampleWithParameters) {
    SignatureInput in;
    in.method = "GET";
    in.path = "/exampleobject(腾讯云)";
    in.params = {{"response-content-type", "application/octet-stream"},
                 {"response-cache-control", "max-age=600"}};
    in.headers = {{"Date", "Thu, 16 May 2019 06:55:53 GMT"},
                  {"Host", "examplebucket-1250000000.cos.ap-beijing.myqcloud.com"}};
    in.start = 1557989753;
    in.end = 1557996953;
    Signature s = sign_request(in, kDocSecretId, kDocSecretKey);
    EXPECT_EQ(s.sign_key, "93f15e921b84c9134f316283f17ffdd243620569");
    EXPECT_EQ(s.url_param_list, "response-cache-control;response-content-type");
    EXPECT_EQ(
        s.http_parameters,
        "response-cache-control=max-age%3D600&response-content-type=application%2Foctet-stream");
    EXPECT_EQ(s.header_list, "date;host");
    EXPECT_EQ(s.string_to_sign,
              "sha1\n1557989753;1557996953\n54ecfe22f59d3514fdc764b87a32d8133ea611e6\n");
    EXPECT_EQ(s.signature, "01681b8c9d798a678e43b685a9f1bba0f6c0e012");
}

TEST(StoreEncoding, EncodesEverythingButUnreservedAndTheKeysSlashes) {
    // Only letters, digits and "-_.~" survive. Space becomes %20, not '+'; '+' itself becomes %2B;
    // and '%' is encoded, so already-encoded input is encoded again.
    EXPECT_EQ(cos_url_encode("a-_.~Z9 /?=&%+;"), "a-_.~Z9%20%2F%3F%3D%26%25%2B%3B");
    // Slashes between key segments are kept, while '#' and '?' are encoded so they cannot start a
    // fragment or query in the request line.
    EXPECT_EQ(object_url_path("albums/material/2026-01-01/x/0a.b c%#?"),
              "/albums/material/2026-01-01/x/0a.b%20c%25%23%3F");
}

TEST(StoreError, ReadsCodeAndMessageFromTheXmlBody) {
    // Only the Code and Message texts are taken, with &quot;, &lt;, &gt; and &amp; unescaped;
    // RequestId is not checked.
    StoreError e = parse_store_error(
        "<?xml version='1.0' encoding='utf-8' ?>\n<Error>\n<Code>SignatureDoesNotMatch</Code>\n"
        "<Message>The &quot;Signature&quot; &lt;you&gt; sent &amp; more</Message>\n"
        "<RequestId>NjQ=</RequestId></Error>");
    EXPECT_EQ(e.code, "SignatureDoesNotMatch");
    EXPECT_EQ(e.message, "The \"Signature\" <you> sent & more");
    // A body with no Error element yields empty code and message rather than a failure.
    e = parse_store_error("<html>gateway</html>");
    EXPECT_EQ(e.code, "");
    EXPECT_EQ(e.message, "");
}

}  // namespace
}  // namespace gadri::service
