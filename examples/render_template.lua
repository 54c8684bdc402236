-- render_template: renders a Helm-style template into a stored file.
--
-- context:generateFileFromHelmTemplate(template, values, filename) renders
-- Go template syntax with the Sprig functions against the `values` table
-- and stores the result. A top-level key of the table is read as a field of
-- the dot: `name` below is {{ .name }} (there is no implicit .Values).
--
--   brivel-invoke render_template --json '{"name":"web","replicas":3,"image":"nginx:1.25"}'
--   {"filename":"web-config.yaml","id":"…","size":…}
local template = [[
apiVersion: v1
kind: ConfigMap
metadata:
  name: {{ .name }}
data:
  replicas: {{ .replicas | default 1 | quote }}
  service: {{ .name | lower }}
  image: {{ .image | quote }}
]]

return {
  handler = function(event, context)
    local values = {
      name = event.name or "app",
      replicas = event.replicas,
      image = event.image or "busybox:latest",
    }
    local file = context:generateFileFromHelmTemplate(template, values, values.name .. "-config.yaml")
    return { id = file.id, filename = file.filename, size = file.size }
  end,
}
