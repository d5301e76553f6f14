#pragma once
// The content-policy package: size constraints for the text, image and audio items of a request
// and the policy that applies them. Public names: AudioConstraint, AudioUnit, ContentPolicy,
// ImageConstraint, ImageUnit, OnViolation, TextConstraint, TextUnit; the schema namespace has them
// too. BaseConstraint and the decoded forms stay in their own headers.
#include "zintra_ridizirad/schema/content_policy/audio_constraint.hpp"
#include "zintra_ridizirad/schema/content_policy/constraint.hpp"
#include "zintra_ridizirad/schema/content_policy/content_policy.hpp"
#include "zintra_ridizirad/schema/content_policy/image_constraint.hpp"
#include "zintra_ridizirad/schema/content_policy/text_constraint.hpp"

namespace zintra_ridizirad::schema {
using content_policy::AudioConstraint;
using content_policy::AudioUnit;
using content_policy::ContentPolicy;
using content_policy::ImageConstraint;
using content_policy::ImageUnit;
using content_policy::OnViolation;
using content_policy::TextConstraint;
using content_policy::TextUnit;
}  // namespace zintra_ridizirad::schema
