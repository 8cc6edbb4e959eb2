// The bodies of the packaging functions, grouped by concern in the files beside this one.
#pragma once

#include "support/function.hpp"

namespace packaging {

using kx::Call;
using kx::Ref;

// locations.cpp: where skills live.
Ref get_central_skills_dir(const Call& call);
Ref get_builtin_templates_dir(const Call& call);
// `templates_dir` when it is true, otherwise the module's get_builtin_templates_dir().
Ref templates_root(const Call& call, PyObject* templates_dir);

// manifest.cpp: the release manifest and the build profile.
Ref load_release_manifest(const Call& call);
Ref current_profile(const Call& call);
Ref profile_key(const Call& call);
// "dev" and "internal" admit everything without a manifest.
bool is_unrestricted(PyObject* profile);
// `requested` when it is true, otherwise the module's current_profile().
Ref resolved_profile(const Call& call, PyObject* requested);

// admission.cpp: which skills a build admits.
Ref list_template_dirs(const Call& call);
Ref skill_allowed(const Call& call);
Ref selected_skill_names(const Call& call);
// The `name` of every skill directory the module's list_template_dirs(root) yields, in that order.
Ref skill_directory_names(const Call& call, PyObject* root);

// validation.cpp: the release check.
Ref validate_release_manifest(const Call& call);

// pruning.cpp: cutting a templates tree down to the admitted skills.
Ref prune_templates_dir(const Call& call);

// hygiene.cpp: packable files, junk removal and the data files of frozen builds.
Ref remove_tree(const Call& call);
Ref is_packable_file(const Call& call);
Ref remove_packaging_junk(const Call& call);
Ref collect_skill_datas(const Call& call);

}  // namespace packaging
