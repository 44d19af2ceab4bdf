# A recipe of the documentation (doc/batches.md): the indented block
# between its markers,
#   <!-- recipe: NAME -->  ...  <!-- end recipe -->
# printed without its four spaces of indent.
#
#   awk -v name=NAME -f readme_recipe.awk doc/batches.md
$0 == "<!-- recipe: " name " -->" { inside = 1; next }
inside && /^<!-- end recipe -->/ { exit }
inside { sub(/^    /, ""); print }
