// The functions of the packaging module. Each is described and defined in the file of its concern
// beside this one; module.cpp binds them in namespace order.
#pragma once

#include "names.hpp"
#include "support/api.hpp"
#include "support/call.hpp"
#include "support/description.hpp"

namespace packaging {

using kx::Borrowed;
using kx::Call;
using kx::DictOrNone;
using kx::Ref;
using kx::Str;
using kx::StrOrNone;

// locations.cpp: where skills live.
extern const kx::FunctionSpec kGetCentralSkillsDir;
extern const kx::FunctionSpec kGetBuiltinTemplatesDir;
// `templates_dir` when it is true, otherwise the module's get_builtin_templates_dir().
Ref templates_root(const Call& call, Borrowed templates_dir);

// manifest.cpp: the release manifest and the build profile.
extern const kx::FunctionSpec kLoadReleaseManifest;
extern const kx::FunctionSpec kCurrentProfile;
extern const kx::FunctionSpec kProfileKey;
// "dev" and "internal" admit everything without a manifest.
bool is_unrestricted(Borrowed profile);
// The same for an argument that passed the exact str test: a comparison of texts, which runs no
// code, on the admission path of every decision.
inline bool is_unrestricted(Str profile) {
    return kx::same_text(profile, names::dev) || kx::same_text(profile, names::internal);
}
// `requested` when it is true, otherwise the module's current_profile().
Ref resolved_profile(const Call& call, Borrowed requested);

// admission.cpp: which skills a build admits.
extern const kx::FunctionSpec kListTemplateDirs;
extern const kx::FunctionSpec kSkillAllowed;
extern const kx::FunctionSpec kSelectedSkillNames;
// The `name` of every skill directory the module's list_template_dirs(root) yields, in that order.
Ref skill_directory_names(const Call& call, Borrowed root);

// validation.cpp: the release check.
extern const kx::FunctionSpec kValidateReleaseManifest;

// pruning.cpp: cutting a templates tree down to the admitted skills.
extern const kx::FunctionSpec kPruneTemplatesDir;

// hygiene.cpp: packable files, junk removal and the data files of frozen builds.
extern const kx::FunctionSpec kRemoveTree;
extern const kx::FunctionSpec kIsPackableFile;
extern const kx::FunctionSpec kRemovePackagingJunk;
extern const kx::FunctionSpec kCollectSkillDatas;

}  // namespace packaging
