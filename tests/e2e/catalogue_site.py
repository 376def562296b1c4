# The loopback site the window walks use: the skill catalogue and the template catalogue (under
# the site's root and under "/api", for a gateway endpoint named either way).
#   python3 catalogue_site.py SKILLS TEMPLATES
# Prints "SITE <port>" once it listens on 127.0.0.1.
import http.server, json, sys
n_skills, n_templates = int(sys.argv[1]), int(sys.argv[2])
skills = [{"name": "a-skill-with-a-rather-long-name-that-needs-the-whole-row" if i == 0 else "skill-%d" % i,
           "description": "Does the thing number %d for the project, with a text long enough to wrap" % i,
           "category": ["documents", "data_tools", "other"][i % 3], "version": "1.0.%d" % i} for i in range(n_skills)]
kinds = (["sales_pitch", "kpi_dashboard", "team_meeting", "swot_analysis", "plain"] * 2)[:n_templates]
catalog = {"%s_%d" % (k, i): {"file": "t.pptx", "desc": "Template %d" % i, "slides": 5 + i}
           for i, k in enumerate(kinds)}
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = {"/downloads/skills/registry.json": {"version": "1", "updated_at": "2026-01-01", "skills": skills},
                "/v1/ppt/catalog": catalog, "/api/v1/ppt/catalog": catalog}.get(self.path)
        if body is None:
            self.send_response(404); self.end_headers(); return
        data = json.dumps(body).encode()
        self.send_response(200); self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data))); self.end_headers(); self.wfile.write(data)
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
print("SITE %d" % s.server_address[1], flush=True)
s.serve_forever()
