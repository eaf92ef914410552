// Anchor so the support library always has a translation unit.
namespace quarn_test_support {
int support_anchor = 0;
}
